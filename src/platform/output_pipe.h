// A pipe that collects what a child writes to one of its streams, up to a bound, so that the
// caller can log it with the child's failure. Used by the thread that launched the child.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarvod {

class OutputPipe {
 public:
  // Keeps at most limit bytes; whatever follows is read and dropped, so the child never
  // blocks on a full pipe while it is read.
  explicit OutputPipe(size_t limit);
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // False when no pipe could be made: the stream then stays the caller's own.
  bool ok() const { return mRead >= 0; }
  // The end to give the child as its stream (-1 when !ok()).
  int writeEnd() const { return mWrite; }
  // Once the child holds its copy: closes the caller's, so the pipe ends with its writers.
  void closeWriteEnd();
  // Reads until the child has ended (its pidfd is readable), every writer has closed, or
  // seconds have passed. Returns at once when pidfd is -1.
  void readWhileRunning(int pidfd, std::optional<double> seconds);
  // Reads what the pipe holds without waiting.
  void readRest();
  const std::string& text() const { return mText; }

 private:
  // False at the end of the stream or on an error.
  bool readAvailable();

  int mRead = -1;
  int mWrite = -1;
  size_t mLimit;
  std::string mText;
};

}  // namespace tarvod

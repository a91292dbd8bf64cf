/*
 * Connects to NATS servers through libnats and offers core publishing, JetStream publishing that
 * waits for the stream's acknowledgements, stream creation and durable pull consumers. Start turns
 * the settings into a natsOptions and hands it to RealNatsClient. Its connector thread makes the
 * first connection, and makes a new one whenever the library's closed callback reports the old one
 * gone. The current Connection sits in a shared_ptr under mMutex; each public call takes its own
 * copy, and every fetched message and pull consumer keeps one too, so the connection outlives
 * whatever still uses it. Acknowledgements of asynchronous publishes arrive on a library thread
 * and are collected by message id in mAcked for the batch being published.
 */
#include "platform/nats_client.h"

#include <nats/nats.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

// Header that carries the message id. JetStream drops repeats within the stream's duplicate window
// by it, and OnPublishAck matches each acknowledgement back to its batch entry by it.
constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
// The first connection is tried again after 1, 2, 4 ... seconds, at most this long apart;
// libnats's own reconnection after a loss backs off the same way.
constexpr int64_t kMaxBackOffMs = 30'000;
// Starting delay for both back-offs. Doubling gives 250, 500, 1000, 2000, 4000, 8000 and 16000 ms;
// the seventh doubling, 32000, is capped to kMaxBackOffMs.
constexpr int64_t kFirstBackOffMs = 250;
// Asynchronous publishes the library keeps in flight at once; a batch never has more.
constexpr int64_t kMaxPendingPublishes = 65'536;

// Starts from the status's text and appends the library's last recorded error detail after ": ",
// unless the text already contains that detail.
std::string NatsErrorText(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && text.find(detail) == std::string::npos) {
    text += std::string(": ") + detail;
  }
  return text;
}

// Every library failure maps to EIO, with the action in front of the library's text, as in
// "publish: " followed by the error text.
Status NatsError(natsStatus status, const std::string& what) {
  return Status::Error(EIO, what + ": " + NatsErrorText(status));
}

// One connection and its JetStream context, destroyed together when the last user lets go.
struct Connection {
  natsConnection* nats = nullptr;
  jsCtx* js = nullptr;
  // The JetStream context is destroyed before the connection it was made from.
  ~Connection() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nats);
  }
};

// A fetched message that owns its natsMsg and shares the connection, so ack and terminate still
// have one to reply on. Subject, message id and stream sequence are copied out once, in the
// constructor.
class RealIncoming final : public NatsIncoming {
 public:
  RealIncoming(natsMsg* msg, std::shared_ptr<Connection> connection)
      : mMsg(msg), mConnection(std::move(connection)) {
    mSubject = natsMsg_GetSubject(mMsg) ? natsMsg_GetSubject(mMsg) : "";
    const char* id = nullptr;
    // A message without the header keeps an empty id.
    if (natsMsgHeader_Get(mMsg, kMsgIdHeader, &id) == NATS_OK && id != nullptr) mMsgId = id;
    jsMsgMetaData* meta = nullptr;
    // When the JetStream metadata cannot be read, the stream sequence stays 0.
    if (natsMsg_GetMetaData(&meta, mMsg) == NATS_OK && meta != nullptr) {
      mSequence = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
    }
  }
  // The library message lives exactly as long as this object.
  ~RealIncoming() override { natsMsg_Destroy(mMsg); }
  RealIncoming(const RealIncoming&) = delete;
  RealIncoming& operator=(const RealIncoming&) = delete;

  const std::string& subject() const override { return mSubject; }
  const std::string& msgId() const override { return mMsgId; }
  // A view into the message's own buffer, valid only while this object lives; an empty view when
  // the message has no data.
  std::string_view data() const override {
    const char* data = natsMsg_GetData(mMsg);
    return data ? std::string_view(data, static_cast<size_t>(natsMsg_GetDataLength(mMsg)))
                : std::string_view();
  }
  uint64_t streamSequence() const override { return mSequence; }
  void ack() override { natsMsg_Ack(mMsg, nullptr); }
  void terminate() override { natsMsg_Term(mMsg, nullptr); }

 private:
  natsMsg* mMsg;
  std::shared_ptr<Connection> mConnection;
  std::string mSubject;
  std::string mMsgId;
  uint64_t mSequence = 0;
};

// Wraps one pull subscription and shares the connection, so the subscription is destroyed before
// the connection can be.
class RealPullConsumer final : public NatsPullConsumer {
 public:
  RealPullConsumer(natsSubscription* subscription, std::shared_ptr<Connection> connection)
      : mSubscription(subscription), mConnection(std::move(connection)) {}
  ~RealPullConsumer() override { natsSubscription_Destroy(mSubscription); }
  RealPullConsumer(const RealPullConsumer&) = delete;
  RealPullConsumer& operator=(const RealPullConsumer&) = delete;

  Status fetch(int batch, int64_t timeoutMs,
               std::vector<std::unique_ptr<NatsIncoming>>* messages) override {
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    // Asks for up to batch messages and waits at most timeoutMs; the JetStream error code is
    // filled in but not looked at.
    const natsStatus status = natsSubscription_Fetch(&list, mSubscription, batch, timeoutMs, &code);
    // No message within the time is not an error: the call succeeds and adds nothing to messages.
    if (status == NATS_TIMEOUT) return Status::Ok();
    if (status != NATS_OK) return NatsError(status, "fetch");
    // Messages are appended after whatever the vector already holds.
    for (int i = 0; i < list.Count; ++i) {
      messages->push_back(std::make_unique<RealIncoming>(list.Msgs[i], mConnection));
      // Clearing the slot keeps natsMsgList_Destroy from freeing a message that a RealIncoming now
      // owns.
      list.Msgs[i] = nullptr;  // owned by the message now
    }
    natsMsgList_Destroy(&list);
    return Status::Ok();
  }

 private:
  natsSubscription* mSubscription;
  std::shared_ptr<Connection> mConnection;
};

// Owns the options, the connector thread and the current connection. mMutex and mChanged guard the
// connection and the closed and stopping flags; the connector thread, the library's closed
// callback and the destructor all wait on or signal them.
class RealNatsClient final : public NatsClient {
 public:
  RealNatsClient(natsOptions* options, std::string servers)
      : mOptions(options), mServers(std::move(servers)) {
    // Each callback receives this object as its closure, so the object must outlive the library's
    // last callback; the destructor waits for the closed one.
    natsOptions_SetDisconnectedCB(mOptions, &RealNatsClient::OnDisconnected, this);
    natsOptions_SetReconnectedCB(mOptions, &RealNatsClient::OnReconnected, this);
    natsOptions_SetClosedCB(mOptions, &RealNatsClient::OnClosed, this);
    natsOptions_SetErrorHandler(mOptions, &RealNatsClient::OnError, this);
    // Started only after every callback is registered, since connectOnce connects with mOptions.
    mConnector = std::thread([this] { connectLoop(); });
  }

  // Stops the connector first so that no new connection appears, then closes the current one.
  ~RealNatsClient() override {
    {
      std::lock_guard lock(mMutex);
      mStopping = true;
    }
    mChanged.notify_all();
    mConnector.join();
    std::shared_ptr<Connection> last;
    {
      std::lock_guard lock(mMutex);
      last = std::move(mConnection);
      // Cleared so that the wait below is satisfied only by the closed callback of this last
      // connection.
      mClosed = false;
    }
    if (last) {
      // The closed callback is the connection's last; it runs on a thread of the library,
      // so this object waits for it before it goes.
      natsConnection_FlushTimeout(last->nats, 1000);
      natsConnection_Close(last->nats);
      std::unique_lock lock(mMutex);
      // Waits at most two seconds and goes on even when the closed callback never came.
      mChanged.wait_for(lock, std::chrono::seconds(2), [this] { return mClosed; });
    }
    last.reset();
    // The options go last, after every connection that was made with them.
    natsOptions_Destroy(mOptions);
  }

  // True only while the library reports the current connection as connected; a connection in the
  // middle of reconnecting exists but counts as not connected.
  bool connected() const override {
    std::shared_ptr<Connection> connection = current();
    return connection && natsConnection_Status(connection->nats) == NATS_CONN_STATUS_CONNECTED;
  }

  // Polls every 20 ms instead of waiting for a signal. A timeoutMs of 0 or less returns false at
  // once unless already connected.
  bool waitConnected(int64_t timeoutMs) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!connected()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Core publish with no JetStream acknowledgement; the message id header is added only when an id
  // is given.
  Status publish(const NatsOutgoing& message) override {
    std::shared_ptr<Connection> connection = current();
    if (!connection) return Status::Error(ENOTCONN, "not connected to the NATS servers");
    natsMsg* msg = nullptr;
    natsStatus status =
        natsMsg_Create(&msg, message.subject.c_str(), nullptr, message.payload.data(),
                       static_cast<int>(message.payload.size()));
    if (status == NATS_OK && !message.msgId.empty()) {
      status = natsMsgHeader_Set(msg, kMsgIdHeader, message.msgId.c_str());
    }
    if (status == NATS_OK) status = natsConnection_PublishMsg(connection->nats, msg);
    // Destroyed whether publishing succeeded or not.
    natsMsg_Destroy(msg);
    return status == NATS_OK ? Status::Ok() : NatsError(status, "publish");
  }

  // Every entry of *acknowledged starts false and becomes true only when the stream's reply for
  // that message id arrived without an error.
  Status publishAcknowledged(const std::vector<NatsOutgoing>& batch, int64_t timeoutMs,
                             std::vector<bool>* acknowledged) override {
    acknowledged->assign(batch.size(), false);
    std::shared_ptr<Connection> connection = current();
    if (!connection) return Status::Error(ENOTCONN, "not connected to the NATS servers");
    // Serialises whole batches, because mAcked is shared and cleared at the start of each one; a
    // second caller waits until the first batch is finished.
    std::lock_guard serial(mPublishMutex);
    {
      std::lock_guard lock(mAckMutex);
      // Replies to a previous batch must not count for this one.
      mAcked.clear();
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    // The same options, and so the same MaxWait, go to every publish and to the completion wait
    // below.
    options.MaxWait = timeoutMs;
    Status result = Status::Ok();
    for (const NatsOutgoing& message : batch) {
      natsMsg* msg = nullptr;
      natsStatus status =
          natsMsg_Create(&msg, message.subject.c_str(), nullptr, message.payload.data(),
                         static_cast<int>(message.payload.size()));
      // Here the id header is always set, because OnPublishAck finds the batch entry by it.
      if (status == NATS_OK) status = natsMsgHeader_Set(msg, kMsgIdHeader, message.msgId.c_str());
      // On success the library takes the message and sets msg to null.
      if (status == NATS_OK) status = js_PublishMsgAsync(connection->js, &msg, &options);
      natsMsg_Destroy(msg);  // nullptr once the library took it
      // The first failure stops the batch; messages already handed over are still waited for
      // below.
      if (status != NATS_OK) {
        result = NatsError(status, "publish");
        break;
      }
    }
    // Waits until every reply has arrived or MaxWait runs out; a timeout leaves the unanswered
    // entries false.
    const natsStatus completed = js_PublishAsyncComplete(connection->js, &options);
    // What is still unanswered stays unacknowledged; the caller sends it again under the same
    // message id, which the stream recognises should the first copy have arrived after all.
    natsMsgList pending{};
    // Takes back the messages still pending and frees them, so none of this batch stays in flight
    // when the next one starts.
    if (js_PublishAsyncGetPendingList(&pending, connection->js) == NATS_OK) {
      natsMsgList_Destroy(&pending);
    }
    // A publish error takes precedence over a failed wait in the returned status.
    if (result.ok() && completed != NATS_OK) {
      result = NatsError(completed, "wait for the stream's acknowledgements");
    }
    std::lock_guard lock(mAckMutex);
    // Duplicate ids in one batch share a single mAcked entry, and so a single outcome.
    for (size_t i = 0; i < batch.size(); ++i) {
      auto it = mAcked.find(batch[i].msgId);
      (*acknowledged)[i] = it != mAcked.end() && it->second;
    }
    return result;
  }

  // Creates the stream only when the lookup reports it missing. Any other lookup error is
  // returned, and an existing stream's settings are neither compared nor changed.
  Status ensureStream(const NatsStreamSettings& stream) override {
    std::shared_ptr<Connection> connection = current();
    if (!connection) return Status::Error(ENOTCONN, "not connected to the NATS servers");
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status =
        js_GetStreamInfo(&info, connection->js, stream.name.c_str(), nullptr, &code);
    if (status == NATS_OK) {
      jsStreamInfo_Destroy(info);
      return Status::Ok();
    }
    if (status != NATS_NOT_FOUND) return NatsError(status, "look up stream " + stream.name);
    // The subject pointers borrow from stream.subjects and must stay valid until js_AddStream
    // returns.
    std::vector<const char*> subjects;
    for (const std::string& subject : stream.subjects) subjects.push_back(subject.c_str());
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = stream.name.c_str();
    config.Subjects = subjects.data();
    config.SubjectsLen = static_cast<int>(subjects.size());
    config.Replicas = stream.replicas;
    config.Storage = js_FileStorage;
    // Seconds become nanoseconds: a maxAgeSeconds of 3600 becomes 3,600,000,000,000, and 0 stays
    // 0.
    config.MaxAge = static_cast<int64_t>(stream.maxAgeSeconds * 1e9);
    config.MaxBytes = stream.maxBytes;
    // The default window of 120 s becomes 120,000,000,000 ns.
    config.Duplicates = static_cast<int64_t>(stream.duplicateWindowSeconds * 1e9);
    status = js_AddStream(&info, connection->js, &config, nullptr, &code);
    if (status != NATS_OK) return NatsError(status, "create stream " + stream.name);
    jsStreamInfo_Destroy(info);
    LogMessage(1, "Fleet: created stream %s with %lld replicas", stream.name.c_str(),
               static_cast<long long>(stream.replicas));
    return Status::Ok();
  }

  // Binds to the durable consumer on the stream, or creates it, with explicit acknowledgement of
  // each message and delivery from the start of the stream.
  Result<std::unique_ptr<NatsPullConsumer>> pullConsumer(const std::string& stream,
                                                         const std::string& durable,
                                                         const std::string& filterSubject,
                                                         double ackWaitSeconds,
                                                         int64_t maxAckPending) override {
    std::shared_ptr<Connection> connection = current();
    if (!connection) return Status::Error(ENOTCONN, "not connected to the NATS servers");
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = stream.c_str();
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.DeliverPolicy = js_DeliverAll;
    // An ackWaitSeconds of 30 becomes 30,000,000,000 ns.
    options.Config.AckWait = static_cast<int64_t>(ackWaitSeconds * 1e9);
    options.Config.MaxAckPending = maxAckPending;
    natsSubscription* subscription = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_PullSubscribe(&subscription, connection->js, filterSubject.c_str(),
                                               durable.c_str(), nullptr, &options, &code);
    if (status != NATS_OK) {
      return NatsError(status, "subscribe to " + filterSubject + " as " + durable);
    }
    return std::unique_ptr<NatsPullConsumer>(
        std::make_unique<RealPullConsumer>(subscription, std::move(connection)));
  }

  // Does nothing without a connection; the flush result is not reported.
  void flush(int64_t timeoutMs) override {
    if (std::shared_ptr<Connection> connection = current()) {
      natsConnection_FlushTimeout(connection->nats, timeoutMs);
    }
  }

 private:
  // Copies the pointer under the lock, so the caller keeps the connection even if the connector
  // replaces it meanwhile.
  std::shared_ptr<Connection> current() const {
    std::lock_guard lock(mMutex);
    return mConnection;
  }

  // Makes the connection, and makes it again should libnats give it up.
  void connectLoop() {
    int64_t backOffMs = kFirstBackOffMs;
    std::string lastFailure;
    std::unique_lock lock(mMutex);
    // Runs until the destructor sets mStopping. While a connection exists and the closed callback
    // has not fired, it only waits; meanwhile libnats does its own reconnecting.
    while (!mStopping) {
      if (mConnection && !mClosed) {
        mChanged.wait(lock, [this] { return mStopping || mClosed; });
        continue;
      }
      // The closed connection, or none the first time, is taken and mClosed cleared under the
      // lock. The lock is then released while the old connection is freed and a new one attempted,
      // since connectOnce can block for the connect timeout and the callbacks also take mMutex.
      std::shared_ptr<Connection> gone = std::move(mConnection);
      mClosed = false;
      lock.unlock();
      gone.reset();
      std::shared_ptr<Connection> made = connectOnce(&lastFailure);
      lock.lock();
      if (made) {
        mConnection = std::move(made);
        // A success resets the back-off for the next time a connection is closed.
        backOffMs = kFirstBackOffMs;
        continue;
      }
      // Waits out the back-off, waking early only when stopping, then doubles it: 250, 500, 1000
      // ms and so on, up to 30000 ms.
      mChanged.wait_for(lock, std::chrono::milliseconds(backOffMs), [this] { return mStopping; });
      backOffMs = std::min(backOffMs * 2, kMaxBackOffMs);
    }
  }

  // Makes a connection and its JetStream context and returns nullptr when either fails. A failure
  // is logged only when its text differs from the previous failure's.
  std::shared_ptr<Connection> connectOnce(std::string* lastFailure) {
    auto connection = std::make_shared<Connection>();
    natsStatus status = natsConnection_Connect(&connection->nats, mOptions);
    if (status == NATS_OK) {
      jsOptions options;
      jsOptions_Init(&options);
      // The library keeps up to kMaxPendingPublishes asynchronous publishes unacknowledged and
      // reports each reply to OnPublishAck with this client.
      options.PublishAsync.MaxPending = kMaxPendingPublishes;
      options.PublishAsync.AckHandler = &RealNatsClient::OnPublishAck;
      options.PublishAsync.AckHandlerClosure = this;
      status = natsConnection_JetStream(&connection->js, connection->nats, &options);
    }
    if (status != NATS_OK) {
      const std::string failure = NatsErrorText(status);
      // Once per kind of failure, not at every attempt.
      if (failure != *lastFailure) {
        LogMessage(0, "Fleet: cannot connect to %s: %s; trying again with back-off",
                   mServers.c_str(), failure.c_str());
        *lastFailure = failure;
      }
      return nullptr;
    }
    // Forgetting the last text means that the next failure is logged even if it repeats the old
    // one.
    lastFailure->clear();
    // The library fills this in; it stays empty when no URL can be reported.
    char url[256] = "";
    natsConnection_GetConnectedUrl(connection->nats, url, sizeof url);
    LogMessage(0, "Fleet: connected to %s", url);
    return connection;
  }

  // Runs on a libnats thread. It is silent while stopping, because the destructor's close
  // disconnects as well.
  static void OnDisconnected(natsConnection*, void* closure) {
    auto* self = static_cast<RealNatsClient*>(closure);
    if (!self->stopping()) LogMessage(0, "Fleet: disconnected from the NATS servers; reconnecting");
  }
  static void OnReconnected(natsConnection* nc, void*) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    LogMessage(0, "Fleet: reconnected to %s", url);
  }
  // Sets mClosed and wakes both the connector, which then makes a new connection, and the
  // destructor, which waits for exactly this.
  static void OnClosed(natsConnection*, void* closure) {
    auto* self = static_cast<RealNatsClient*>(closure);
    bool stopping = false;
    {
      std::lock_guard lock(self->mMutex);
      stopping = self->mStopping;
      self->mClosed = true;
    }
    if (!stopping) LogMessage(0, "Fleet: the NATS connection was closed; connecting again");
    self->mChanged.notify_all();
  }
  static void OnError(natsConnection*, natsSubscription*, natsStatus error, void*) {
    LogMessage(1, "Fleet: NATS error: %s", natsStatus_GetText(error));
  }
  // Records by message id whether the stream stored the message: true only for a reply that has an
  // ack and no error. The handler destroys the message the library passes it. A message without
  // the id header is not recorded.
  static void OnPublishAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto* self = static_cast<RealNatsClient*>(closure);
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) == NATS_OK && id != nullptr) {
      std::lock_guard lock(self->mAckMutex);
      self->mAcked[id] = ack != nullptr && error == nullptr;
    }
    natsMsg_Destroy(msg);
  }

  bool stopping() const {
    std::lock_guard lock(mMutex);
    return mStopping;
  }

  natsOptions* mOptions;
  const std::string mServers;
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::shared_ptr<Connection> mConnection;  // guarded by mMutex
  bool mClosed = false;                     // guarded by mMutex
  bool mStopping = false;                   // guarded by mMutex
  std::mutex mPublishMutex;                 // one acknowledged batch at a time
  std::mutex mAckMutex;
  std::map<std::string, bool, std::less<>> mAcked;  // guarded by mAckMutex
  std::thread mConnector;
};

// The library's delay before each reconnection attempt is 250 ms shifted left by the attempt count
// clamped to 0..10, capped at 30 s. Attempt 3 waits 2000 ms, and attempt 7 and every later one
// waits 30000 ms.
int64_t ReconnectDelay(natsConnection*, int attempts, void*) {
  const int shift = std::clamp(attempts, 0, 10);
  return std::min<int64_t>(kFirstBackOffMs << shift, kMaxBackOffMs);
}

}  // namespace

// Returns nullptr with *why at the first setting the library rejects, after destroying the
// options; on success the client owns the options.
std::unique_ptr<NatsClient> NatsClient::Start(const NatsSettings& settings, std::string* why) {
  if (settings.servers.empty()) {
    *why = "no servers";
    return nullptr;
  }
  natsOptions* options = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) {
    *why = "cannot create the NATS options: " + NatsErrorText(NATS_NO_MEMORY);
    return nullptr;
  }
  std::vector<const char*> servers;
  std::string serversText;
  for (const std::string& server : settings.servers) {
    servers.push_back(server.c_str());
    serversText += (serversText.empty() ? "" : ",") + server;
  }
  // Records the failing setting's name with the library's text. The && chain stops at the first
  // failure.
  auto check = [&](natsStatus status, const char* what) {
    if (status == NATS_OK) return true;
    *why = std::string(what) + ": " + NatsErrorText(status);
    return false;
  };
  // A MaxReconnect of -1 puts no limit on reconnection attempts, and each connect attempt times
  // out after 2000 ms.
  bool ok = check(natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size())),
                  "servers") &&
            check(natsOptions_SetName(options, settings.name.c_str()), "name") &&
            check(natsOptions_SetMaxReconnect(options, -1), "reconnect") &&
            check(natsOptions_SetCustomReconnectDelay(options, ReconnectDelay, nullptr),
                  "reconnect delay") &&
            check(natsOptions_SetTimeout(options, 2000), "timeout");
  // Each authentication or TLS setting applies only when its field is set, and only while
  // everything before it succeeded.
  if (ok && !settings.credentialsFile.empty()) {
    ok = check(
        natsOptions_SetUserCredentialsFromFiles(options, settings.credentialsFile.c_str(), nullptr),
        "credentialsFile");
  }
  if (ok && !settings.nkeySeedFile.empty()) {
    // The nkey's public key comes from settings.nkey and the signing seed from the file.
    ok = check(
        natsOptions_SetNKeyFromSeed(options, settings.nkey.c_str(), settings.nkeySeedFile.c_str()),
        "nkeySeedFile");
  }
  if (ok && !settings.user.empty()) {
    ok = check(natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str()),
               "user");
  }
  if (ok && !settings.caFile.empty()) {
    // A CA file also turns on TLS for the connection.
    ok = check(natsOptions_SetSecure(options, true), "TLS") &&
         check(natsOptions_LoadCATrustedCertificates(options, settings.caFile.c_str()), "caFile");
  }
  if (ok && !settings.certificateFile.empty()) {
    // The client certificate and its key are loaded together; keyFile is passed as it is, even
    // when it is empty.
    ok = check(natsOptions_LoadCertificatesChain(options, settings.certificateFile.c_str(),
                                                 settings.keyFile.c_str()),
               "certificateFile");
  }
  if (!ok) {
    natsOptions_Destroy(options);
    return nullptr;
  }
  // The connector thread starts connecting in the background from here; Start does not wait for
  // it.
  return std::make_unique<RealNatsClient>(options, serversText);
}

}  // namespace tarvod

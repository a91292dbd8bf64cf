/*
 * Checks AddressLanguage against a table of addresses, and LocalizeText against a bundle written
 * to disk before each test. The bundle has an English table in strings syntax, a French table
 * written as an XML property list, and a German table under another name. The bundle tests also
 * read the captured diagnostic text, both for the complaints about a missing bundle and for the
 * trace showing that a repeated lookup is served from the process-wide caches.
 */
#include "actions/localization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/log_capture.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

using ::testing::HasSubstr;

TEST(Localization, AddressLanguageComesFromThePrefixThenTheDomainThenEnglish) {
  // Each case gives the address, the expected language and what the address holds afterwards.
  // "abcd" is too long to be a prefix, so it stays and the domain decides. An empty prefix is
  // still removed. A bare "no" keeps its text and gives "no".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"fr:a@x.com", "fr", "a@x.com"},
      {"pt:a@x.de", "pt", "a@x.de"},
      {"abcd:a@x.fr", "fr", "abcd:a@x.fr"},
      {":a@x.de", "de", "a@x.de"},
      {"a@x.COM", "en", "a@x.COM"},
      {"Bob <b@x.fr>", "en", "Bob <b@x.fr>"},
      {"ja:Bob <b@x.fr>", "ja", "Bob <b@x.fr>"},
      {"a@x.jp", "ja", "a@x.jp"},
      {"no", "no", "no"},
      {"", "en", ""},
  };
  for (const auto& [given, language, remaining] : cases) {
    std::string address = given;
    EXPECT_EQ(AddressLanguage(&address), language) << given;
    EXPECT_EQ(address, remaining);
  }
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the locale environment so that the cases do not depend on the settings of the machine
    // running them.
    setenv("LANG", "C", 1);
    unsetenv("LC_MESSAGES");
    // The caches are process-wide: each test has a bundle path of its own.
    bundle_ = capture_.directory() + "/" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bundle";
    // "Only English" exists in this table alone, so a French lookup of it can fall back to
    // English.
    Write("en.lproj/Localizable.strings",
          "\"Disk full\" = \"Disk full!\";\n\"Only English\" = \"English text\";\n");
    // The French value keeps its ${builtin:hostname} reference as text: translation substitutes
    // nothing.
    Write("fr.lproj/Localizable.strings",
          *plist::WriteXmlPropertyList(plist::Value(
              plist::Dictionary{{"Disk full", "Disque plein sur ${builtin:hostname}"}})));
    // There is no plain "de" localization and no Localizable table here, so the "de" case only
    // succeeds with table "Mail" and a match on the region-specific localization.
    Write("de_DE.lproj/Mail.strings", "\"Disk full\" = \"Platte voll\";");
  }
  void Write(const std::string& name, const std::string& content) {
    const std::filesystem::path path = bundle_ + "/" + name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  testing::LogCapture capture_{6};
  std::string bundle_;
};

TEST_F(BundleTest, TranslatesThroughTheMatchingLocalizationAndItsTable) {
  // Japanese has no localization and gets the text back unchanged. A French key missing from the
  // French table is taken from English. An empty language leaves the text as it is.
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"Disk full", "fr", "", "Disque plein sur ${builtin:hostname}"},
      {"Disk full", "fr", "Localizable", "Disque plein sur ${builtin:hostname}"},
      {"Disk full", "de", "Mail", "Platte voll"},
      {"Disk full", "en", "", "Disk full!"},
      {"Disk full", "ja", "", "Disk full"},
      {"Only English", "fr", "", "English text"},
      {"Unknown", "fr", "", "Unknown"},
      {"Disk full", "", "", "Disk full"},
  };
  for (const auto& [text, language, table, result] : cases) {
    EXPECT_EQ(LocalizeText(text, language, bundle_, table), result) << language << " " << table;
  }
  // An empty bundle path returns the text unchanged; a path that names nothing also does, and that
  // one is logged.
  EXPECT_EQ(LocalizeText("Disk full", "fr", "", ""), "Disk full");
  EXPECT_EQ(LocalizeText("Disk full", "fr", bundle_ + "-missing", ""), "Disk full");
  EXPECT_THAT(capture_.text(), HasSubstr("The bundle at " + bundle_ +
                                         "-missing could not be "
                                         "resolved"));
}

TEST_F(BundleTest, KeepsWhatItReadForTheLifeOfTheProcess) {
  EXPECT_EQ(LocalizeText("Disk full", "de", bundle_, "Mail"), "Platte voll");
  Write("de_DE.lproj/Mail.strings", "\"Disk full\" = \"Neu\";");
  // The file was rewritten, but the cached string is still returned.
  EXPECT_EQ(LocalizeText("Disk full", "de", bundle_, "Mail"), "Platte voll");
  const std::string log = capture_.text();
  EXPECT_TRUE(testing::LinesInOrder(
      log, {"\t\tLocalization Array (preferred) = ", "\t\tLocalization Array (all) = ",
            "\t\tlanguageIdentifier = de localization = de_DE", "\t\t       To: Platte voll",
            "\t\tGetting localization array from the cache",
            "getting localized string ouf of the cache"}))
      << log;

  // The list came from the cache, and the bundle is gone when a new text needs it.
  std::filesystem::remove_all(bundle_);
  // This text was never cached, so the bundle itself is needed, and with the bundle removed the
  // text comes back untranslated.
  EXPECT_EQ(LocalizeText("Other", "de", bundle_, "Mail"), "Other");
  EXPECT_THAT(capture_.text(), HasSubstr("The bundle at " + bundle_ + " could not be loaded"));
}

}  // namespace
}  // namespace tarvod

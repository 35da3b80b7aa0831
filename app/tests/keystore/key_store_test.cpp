/*
 * Exercises the cloud key store on a real temporary folder, looking at each change from two sides:
 * what the open store answers and what secret.key and keys.json hold on disk. Opening yields a
 * slot and, on failure, a reason; changes go through key_store_set on that slot, which answers the
 * ids that now have a key, or an error text. A second open stands for a restart, so what it finds
 * came from disk. The fixture must open the store before its slot is used. The crash test at the
 * end stands apart from the fixture, because it needs file operations that can be made to fail at
 * a chosen step.
 */
#include "app/src/keystore/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "app/src/common/providers.h"
#include "base/crypto/base64.h"
#include "base/crypto/envelope.h"
#include "base/fs/atomic_file.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/fsync_fault.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A path
// that cannot be examined gives 0, so a missing file fails a comparison with 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// slot() dereferences what open() stored, so each test calls open() first. Files that opening
// should find are planted before that call.
class KeyStoreTest : public ::testing::Test {
 protected:
  // Nothing below the temporary folder exists at first, so opening has to create the whole chain.
  // Tests that need a clean start remove "home", the top of it.
  fs::path dir() const { return tmp_.path() / "home" / "Library" / "Application Support" / "qb"; }
  fs::path keys_json() const { return dir() / "keys.json"; }

  // Opens the store and returns its log line.
  std::string open() {
    ::testing::internal::CaptureStderr();
    // Replaces the earlier result, so entries held in memory by the previous slot cannot help a
    // test that opens again.
    opened_ = open_key_store(base::posix_file_ops(), dir());
    return ::testing::internal::GetCapturedStderr();
  }
  KeyStoreSlot& slot() { return *opened_.slot; }

  // The store key as it is on disk, to seal entries the way another writer would.
  base::crypto::AeadKey disk_key() { return *base::crypto::AeadKey::from_bytes(*base::read_file(dir() / "secret.key")); }

  // Two layers fold into one answer here: with_store gives nothing when the lock is poisoned, and
  // the store pointer is null when the store is closed. An empty result therefore does not tell a
  // missing key from an unusable store.
  std::optional<std::string> get(std::string_view id) {
    auto r = slot().with_store([&](KeyStore* s) { return s ? key_store_get(*s, id) : std::nullopt; });
    return r ? *r : std::nullopt;
  }

  // Declared before opened_, so it is destroyed after it and the folder outlives the store that
  // uses it.
  testsupport::TempDir tmp_{"qb-keystore"};
  OpenedKeyStore opened_;
};

TEST_F(KeyStoreTest, FirstStartMakesAPrivateKeyFileAndNoTable) {
  const std::string log = open();
  ASSERT_FALSE(opened_.error) << *opened_.error;
  EXPECT_EQ(base::read_file(dir() / "secret.key")->size(), 32u);
  EXPECT_EQ(mode_of(dir() / "secret.key"), 0600u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_FALSE(fs::exists(keys_json()));
  EXPECT_NE(log.find("cloud: key store " + dir().string() + " · keys for: none yet\n"), std::string::npos) << log;
  // The single entry is secret.key itself, which also rules out a side file left over from writing
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);

  // The next start reads the same key back.
  const std::string key_bytes = *base::read_file(dir() / "secret.key");
  // Gives the second start something to decrypt: had it made a new key, the envelope sealed here
  // would no longer open.
  ASSERT_TRUE(key_store_set(slot(), "openai", "sk-1"));
  open();
  EXPECT_EQ(*base::read_file(dir() / "secret.key"), key_bytes);
  EXPECT_EQ(get("openai"), "sk-1");
}

// Each row spoils the folder in one way and expects the same reason in the result, in the slot, in
// the warning and in the refusal of a later change. The two wrong lengths sit on either side of
// the required 32 bytes, so both a short and a long key file are refused, not padded or cut.
TEST_F(KeyStoreTest, AStoreThatCannotOpenStaysClosedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string reason_prefix;
  } cases[] = {
      {"31-byte key", [](const fs::path& d) { testsupport::write_text(d / "secret.key", std::string(31, 'k')); },
       "brek_keyfile_corrupt"},
      {"33-byte key", [](const fs::path& d) { testsupport::write_text(d / "secret.key", std::string(33, 'k')); },
       "brek_keyfile_corrupt"},
      {"key file is a folder", [](const fs::path& d) { fs::create_directories(d / "secret.key"); },
       "brek_keyfile_io: Is a directory (os error 21)"},
      {"state dir is a file", [](const fs::path& d) { testsupport::write_text(d, "x"); },
       "brek_state_dir: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // Rows leave a file where the next may need a folder, or the reverse, so the tree is cleared
    // between them.
    fs::remove_all(tmp_.path() / "home");
    c.prepare(dir());
    const std::string log = open();
    ASSERT_TRUE(opened_.error) << c.name;
    // Compared as a whole, despite the field's name: nothing may follow the reason.
    EXPECT_EQ(*opened_.error, c.reason_prefix) << c.name;
    EXPECT_EQ(slot().open_error(), opened_.error) << c.name;
    EXPECT_NE(log.find("WARNING: cloud key store unavailable (" + c.reason_prefix +
                       ") — cloud lanes cannot be used until it opens"),
              std::string::npos)
        << c.name << ": " << log;
    EXPECT_EQ(providers_with_keys(slot()), Ids{}) << c.name;
    const auto set = key_store_set(slot(), "openai", "sk-1");
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error(), "key_store_unavailable: " + c.reason_prefix) << c.name;
  }
  // A short key file is never replaced.
  fs::remove_all(tmp_.path() / "home");
  testsupport::write_text(dir() / "secret.key", std::string(31, 'k'));
  open();
  // Replacing the file with a fresh key would make entries sealed under the old one unreadable for
  // good, so opening reports the problem and leaves the bytes alone.
  EXPECT_EQ(*base::read_file(dir() / "secret.key"), std::string(31, 'k'));
}

// A missing folder is passed as nullopt. The caller still gets a usable slot, closed with the
// reason, so changes are refused with a message and no null slot has to be handled.
TEST_F(KeyStoreTest, WithoutAHomeFolderTheReasonIsNoHome) {
  ::testing::internal::CaptureStderr();
  const auto opened = open_key_store(base::posix_file_ops(), std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(opened.error, "no HOME");
  EXPECT_NE(log.find("WARNING: cloud key store unavailable (no HOME)"), std::string::npos) << log;
  EXPECT_EQ(key_store_set(*opened.slot, "xai", "k").error(), "key_store_unavailable: no HOME");
}

TEST_F(KeyStoreTest, SetStoresTheTrimmedKeyAndWritesTheTableInItsExactForm) {
  open();
  // The value ends in a no-break space after the newline, so trimming has to know Unicode blanks
  // and not just the ASCII ones.
  auto ids = key_store_set(slot(), "openai", " \t sk-open \n\u00a0");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, Ids{"openai"});
  ids = key_store_set(slot(), "anthropic", "sk-ant");
  ASSERT_TRUE(ids) << ids.error();
  // The ids come back in name order, not in the order they were set: "openai" was stored first.
  EXPECT_EQ(*ids, (Ids{"anthropic", "openai"}));
  EXPECT_EQ(get("openai"), "sk-open");
  EXPECT_EQ(get("anthropic"), "sk-ant");

  const std::string text = *base::read_file(keys_json());
  // regex_match must cover the whole text, so this fixes the two-space indent, the name order and
  // the absence of a final newline.
  const std::regex form(
      R"(\{\n  "anthropic": "brek:v1:[A-Za-z0-9+/]+=*",\n  "openai": "brek:v1:[A-Za-z0-9+/]+=*"\n\})");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  EXPECT_EQ(mode_of(keys_json()), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "keys.tmp"));

  // The envelope seals the trimmed text: 7 bytes of key.
  const auto table = *parse_key_table(text);
  // The prefix "brek:v1:" takes 8 characters and the envelope adds 28 bytes to the text. For
  // "sk-open" that is 35 bytes, or 12 base64 groups of 4 characters, 56 in all. The untrimmed 14
  // bytes would have given 64.
  EXPECT_EQ(table.at("openai").size(), 8 + 4 * ((7 + 28 + 2) / 3));

  // The same key again gets a fresh nonce.
  ASSERT_TRUE(key_store_set(slot(), "openai", "sk-open"));
  // Equal keys give different envelopes, so tables can be compared by entry text only when the
  // entry was not sealed again.
  EXPECT_NE(parse_key_table(*base::read_file(keys_json()))->at("openai"), table.at("openai"));
  EXPECT_EQ(get("openai"), "sk-open");

  // What was written opens after a restart.
  open();
  EXPECT_EQ(providers_with_keys(slot()), (Ids{"anthropic", "openai"}));
  EXPECT_EQ(get("anthropic"), "sk-ant");
}

TEST_F(KeyStoreTest, ABlankValueRemovesTheKeyAndStillRewritesTheFile) {
  open();
  ASSERT_TRUE(key_store_set(slot(), "google", "g-key"));
  // A value made of blanks trims to nothing, which means removal, not an empty key.
  const auto ids = key_store_set(slot(), "google", " \n\t \r\n");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, Ids{});
  EXPECT_EQ(*base::read_file(keys_json()), "{}");
  EXPECT_EQ(get("google"), std::nullopt);

  fs::remove(keys_json());
  ASSERT_TRUE(key_store_set(slot(), "xai", ""));  // nothing to remove: the file is written anyway
  EXPECT_EQ(*base::read_file(keys_json()), "{}");
}

TEST_F(KeyStoreTest, AFolderThatCannotBeSyncedAfterTheTableIsReplacedStillSavesTheKey) {
  open();
  testsupport::FolderSyncFailure failing;
  ::testing::internal::CaptureStderr();
  // The new table is already in place when the folder sync fails. Answering with an error would
  // tell the caller that the old state still holds, so the change counts as made and the doubt
  // goes to the log.
  const auto ids = key_store_set(slot(), "openai", "sk-open");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, Ids{"openai"});
  EXPECT_EQ(get("openai"), "sk-open");
  EXPECT_TRUE(parse_key_table(*base::read_file(keys_json()))->count("openai"));
  EXPECT_NE(log.find("WARNING: " + keys_json().string() + " was saved, but its folder could not be synced"),
            std::string::npos)
      << log;
}

TEST_F(KeyStoreTest, UnknownIdsAreRefusedWhateverTheStoreState) {
  open();
  // Ids are matched exactly, in case and in blanks. Unlike the key value, "openai " is not trimmed
  // into a known id.
  for (const char* id : {"OpenAI", "mistral", "", "openai "}) {
    const auto r = key_store_set(slot(), id, "k");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), std::string("unknown_provider: ") + id);
  }
  // A slot with neither a store nor a reason reports "not opened". The id is checked before the
  // store, so an unknown one gets the same answer whether the store is open or closed.
  KeyStoreSlot closed(std::nullopt, std::nullopt);
  EXPECT_EQ(key_store_set(closed, "nope", "k").error(), "unknown_provider: nope");
  EXPECT_EQ(key_store_set(closed, "openai", "k").error(), "key_store_unavailable: not opened");
}

TEST_F(KeyStoreTest, AMalformedTableOpensEmptyAndIsOverwrittenByTheNextChange) {
  // In turn: an array, a value that is no string, text after the object, no JSON at all, a nested
  // object and an empty file. One bad part spoils the whole table; no entry is picked out of it.
  for (const char* text : {"[\"brek:v1:AAAA\"]", "{\"openai\": 5}", "{\"openai\": \"x\"} trailing", "not json",
                           "{\"openai\": {\"nested\": \"x\"}}", ""}) {
    fs::remove_all(tmp_.path() / "home");
    testsupport::write_text(keys_json(), text);
    open();
    // A bad table is no reason to stay closed, unlike a bad key file: the store opens with no
    // entries.
    ASSERT_FALSE(opened_.error) << text;
    EXPECT_EQ(providers_with_keys(slot()), Ids{}) << text;
    EXPECT_EQ(*base::read_file(keys_json()), text) << "opening never writes: " << text;
    ASSERT_TRUE(key_store_set(slot(), "xai", "x-key")) << text;
    EXPECT_EQ(parse_key_table(*base::read_file(keys_json()))->size(), 1u) << text;
  }
}

// Plants entries that fail to open for different reasons beside some that do open. Those that fail
// must be kept as they are, since a change to one provider must not destroy what is stored for
// another.
TEST_F(KeyStoreTest, EntriesThatDoNotOpenAreNotListedButSurviveRewrites) {
  open();
  const auto key = disk_key();
  const std::string good = *base::crypto::seal_envelope(key, "sk-good");
  std::string broken_line = good;
  // Position 20 lies past the 8-character prefix, inside the base64 text, so decoding must refuse
  // line breaks and not skip them.
  broken_line.insert(20, "\n");
  const auto other = *base::crypto::AeadKey::from_bytes(std::string(32, 'o'));
  const std::map<std::string, std::string> planted = {
      {"nvidia", good.substr(8)},                                                   // no prefix
      {"openai", broken_line},                                                      // line break
      {"google", "brek:v1:" + base::crypto::base64_encode(std::string(27, 'x'))},  // 27 bytes
      {"xai", *base::crypto::seal_envelope(other, "sk-other")},                // another key
      {"openrouter", *base::crypto::seal_envelope(key, "")},                   // 28 bytes: ""
      {"mistral", good},                                                            // not a provider
  };
  ASSERT_TRUE(base::write_file_atomic(keys_json(), serialize_key_table(planted)));
  open();
  // Listing asks whether the entry opens, not whether the provider is known. So "mistral" appears
  // although key_store_set would refuse it, and "openrouter" appears although its key is the empty
  // text.
  EXPECT_EQ(providers_with_keys(slot()), (Ids{"mistral", "openrouter"}));
  EXPECT_EQ(get("openrouter"), "");
  EXPECT_EQ(get("xai"), std::nullopt);

  ASSERT_TRUE(key_store_set(slot(), "anthropic", "sk-ant"));
  auto table = *parse_key_table(*base::read_file(keys_json()));
  // The entries are carried over character for character: they can't be sealed again, because
  // their text is unknown.
  for (const auto& [id, envelope] : planted) EXPECT_EQ(table.at(id), envelope) << id;
  EXPECT_EQ(table.size(), planted.size() + 1);

  // Setting a broken provider's key replaces its entry.
  ASSERT_TRUE(key_store_set(slot(), "xai", "sk-new"));
  EXPECT_EQ(get("xai"), "sk-new");
}

TEST_F(KeyStoreTest, ReadsAnyJsonObjectOfStringsTheLastRepeatedNameWinning) {
  open();
  const auto key = disk_key();
  const std::string a = *base::crypto::seal_envelope(key, "first");
  const std::string b = *base::crypto::seal_envelope(key, "second");
  // Tabs, line ends and blanks around the tokens are accepted though the store's own output has a
  // fixed form. Both values open under the key, so "second" can win only by its position.
  testsupport::write_text(keys_json(), "\t{ \"openai\":\"" + a + "\" ,\r\n\"openai\" : \"" + b + "\"}\n ");
  open();
  EXPECT_EQ(get("openai"), "second");
}

// Keys that the installer writes while the app runs must not be lost by the app's next change.
TEST_F(KeyStoreTest, KeysAnotherWriterAddedSurviveTheNextChange) {
  open();
  ASSERT_TRUE(key_store_set(slot(), "openai", "sk-app"));
  const auto key = disk_key();
  auto table = *parse_key_table(*base::read_file(keys_json()));
  table["anthropic"] = *base::crypto::seal_envelope(key, "sk-installer");
  table["openai"] = *base::crypto::seal_envelope(key, "sk-openai-from-installer");
  ASSERT_TRUE(base::write_file_atomic(keys_json(), serialize_key_table(table)));

  // The answer already contains "anthropic", which the open store had never seen: a change reads
  // the file again before adding to it. For "openai" the newer entry on disk also beats the one in
  // memory.
  const auto ids = key_store_set(slot(), "google", "g-app");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (Ids{"anthropic", "google", "openai"}));
  EXPECT_EQ(get("anthropic"), "sk-installer");
  EXPECT_EQ(get("openai"), "sk-openai-from-installer");
  open();
  EXPECT_EQ(get("anthropic"), "sk-installer");
  EXPECT_EQ(get("google"), "g-app");
}

TEST_F(KeyStoreTest, AFailedWriteChangesNothing) {
  open();
  ASSERT_TRUE(key_store_set(slot(), "openai", "sk-1"));
  fs::remove(keys_json());
  // A file cannot be renamed over a folder, which makes the save fail without touching
  // permissions.
  fs::create_directory(keys_json());  // the rename over it fails
  const auto r = key_store_set(slot(), "xai", "sk-x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("brek_store_io: ", 0), 0u) << r.error();
  // The entry must not stay in memory after the failed save, or the app would use a key that is
  // gone after a restart. The removal below is undone in the same way.
  EXPECT_EQ(get("xai"), std::nullopt);
  EXPECT_EQ(providers_with_keys(slot()), Ids{"openai"});
  const auto cleared = key_store_set(slot(), "openai", "");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(get("openai"), "sk-1");

  fs::remove(keys_json());
  ASSERT_TRUE(key_store_set(slot(), "nvidia", "nv"));
  // No file was there to read, yet "openai" is written again: a missing table leaves the entries
  // in memory standing and does not count as an empty one.
  EXPECT_EQ(parse_key_table(*base::read_file(keys_json()))->size(), 2u);  // openai and nvidia
}

TEST_F(KeyStoreTest, APoisonedLockRefusesChangesAndListsNothing) {
  open();
  ASSERT_TRUE(key_store_set(slot(), "openai", "sk-1"));
  // The exception does not reach the caller. with_store answers with nothing and the slot stays
  // poisoned, because whoever held the lock may have left the entries half changed.
  EXPECT_FALSE(slot().with_store([](KeyStore*) -> int { throw std::runtime_error("failed while holding the lock"); }));
  EXPECT_EQ(providers_with_keys(slot()), Ids{});
  EXPECT_EQ(key_store_set(slot(), "openai", "sk-2").error(), "key_store_poisoned");
  EXPECT_EQ(key_store_set(slot(), "nope", "x").error(), "unknown_provider: nope");
  EXPECT_EQ(get("openai"), std::nullopt);
}

TEST_F(KeyStoreTest, ConcurrentChangesAreAllKept) {
  open();
  {
    // A jthread joins when destroyed, so the end of this block waits for all the changes before
    // they are counted. Each change reads, alters and rewrites the same table; two that overlapped
    // would lose a key.
    std::vector<std::jthread> threads;
    for (const auto& p : CLOUD_PROVIDERS) {
      threads.emplace_back([this, id = std::string(p.id)] { EXPECT_TRUE(key_store_set(slot(), id, "k-" + id)); });
    }
  }
  EXPECT_EQ(providers_with_keys(slot()).size(), CLOUD_PROVIDERS.size());
  // Opened again to show that the last file written holds all the keys, and not just the memory.
  open();
  for (const auto& p : CLOUD_PROVIDERS) EXPECT_EQ(get(p.id), "k-" + std::string(p.id));
}

using Step = testsupport::FailingFileOps::Step;

// Does what the fixture's get() does, for a slot passed in, so that the store under test and the
// reopened one can be compared.
std::optional<std::string> stored_key(KeyStoreSlot& slot, std::string_view id) {
  auto r = slot.with_store([&](KeyStore* s) { return s ? key_store_get(*s, id) : std::nullopt; });
  return r ? *r : std::nullopt;
}

// A crash or a full disk at any step of saving keys.json leaves the old table or the new one, no
// side file, the entries in memory agreeing with the disk, and the answer saying which.
TEST(KeyStoreCrashSafety, ASaveFailingAtAnyStepKeepsTheOldTableOrTheNewAndSaysWhich) {
  for (const Step step : testsupport::FailingFileOps::kSteps) {
    const std::string row(testsupport::FailingFileOps::name(step));
    testsupport::TempDir tmp("qb-keystore-crash");
    const fs::path dir = tmp.path() / "state";
    // Declared before the opened store, which keeps using it for later saves. With no failing
    // step, opening and the first save go through.
    testsupport::FailingFileOps ops(Step::none);
    ::testing::internal::CaptureStderr();
    const OpenedKeyStore opened = open_key_store(ops, dir);
    ASSERT_TRUE(key_store_set(*opened.slot, "openai", "sk-old").ok()) << row;
    const std::string before = testsupport::read_text(dir / "keys.json");

    // Set once the old key is safely on disk, so the failure hits the second save alone.
    ops.step = step;
    const auto set = key_store_set(*opened.slot, "openai", "sk-new");
    (void)::testing::internal::GetCapturedStderr();
    // Tells whether the new table takes the old one's place in spite of this failure. The answer,
    // the memory and the disk must all agree with it.
    const bool replaced = testsupport::FailingFileOps::replaces(step);
    EXPECT_EQ(set.ok(), replaced) << row;
    if (set) {
      EXPECT_EQ(*set, Ids{"openai"}) << row;
    } else {
      EXPECT_EQ(set.error().rfind("brek_store_io: ", 0), 0u) << row << ": " << set.error();
      EXPECT_EQ(testsupport::read_text(dir / "keys.json"), before) << row;
    }
    const std::string expected = replaced ? "sk-new" : "sk-old";
    EXPECT_EQ(stored_key(*opened.slot, "openai"), expected) << row << ": in memory";
    ::testing::internal::CaptureStderr();
    // Reads with the plain file operations, so the failure still set in ops cannot disturb the
    // look at the disk.
    const OpenedKeyStore reopened = open_key_store(base::posix_file_ops(), dir);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stored_key(*reopened.slot, "openai"), expected) << row << ": on disk";
    EXPECT_FALSE(fs::exists(dir / "keys.tmp")) << row;
  }
}

}  // namespace
}  // namespace app

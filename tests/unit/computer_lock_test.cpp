/*
 * Exercises the locking of secrets with a 32-byte master key, and the two places that key can
 * live: a private file and the desktop keyring. The last argument of the lock functions picks the
 * direction, true to lock and false to unlock. The first tests hand the key over themselves; the
 * key file fixture hides the session bus so that the file is used; the keyring fixture skips
 * unless a private keyring is announced. Most checks compare whole results, so a failure has to
 * give exactly one fixed text.
 */
#include "platform/computer_lock.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace corvella::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const std::string kFailure = "This computer could not lock or unlock the key";
const std::string kMaster(32, 'm');

// Gives a success a text of its own, so an unexpected success shows up as a plain mismatch and
// error() is never called on a result that holds a value.
std::string error_of(const Result<std::string>& r) { return r ? "(no failure)" : r.error(); }

TEST(ComputerLock, RoundTripsAnyBytes) {
  std::string big(100 * 1024, '\0');
  // Since 251 is prime, the values run through all of 0 to 250 before repeating: 0, 131, 11 (262 -
  // 251), and so on. Zero bytes and bytes above 127 are thus both covered.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& plain : {std::string(), std::string("sk-ab123"), std::string("ключ 鍵 🔑"), big}) {
    SCOPED_TRACE(plain.size());
    auto locked = computer_lock_with(kMaster, plain, true);
    ASSERT_TRUE(locked);
    // The lock adds 29 bytes whatever the text: the 8 bytes of "sk-ab123" become 37, and the empty
    // string becomes 29.
    EXPECT_EQ(locked->size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ((*locked)[0], '\x01');
    // Searching for an empty string succeeds at position 0, so this check could not hold for the
    // empty text.
    if (!plain.empty()) {
      EXPECT_EQ(locked->find(plain), std::string::npos);
    }
    auto unlocked = computer_lock_with(kMaster, *locked, false);
    ASSERT_TRUE(unlocked);
    EXPECT_EQ(*unlocked, plain);
  }
}

TEST(ComputerLock, LockingTwiceUsesAFreshNonce) {
  auto first = computer_lock_with(kMaster, "sk-same-key", true);
  auto second = computer_lock_with(kMaster, "sk-same-key", true);
  ASSERT_TRUE(first && second);
  // The nonce is the 12 bytes after the leading byte. With the same key and the same text, only a
  // new nonce makes these differ.
  EXPECT_NE(first->substr(1, 12), second->substr(1, 12));
  EXPECT_EQ(computer_lock_with(kMaster, *second, false).value_or(""), "sk-same-key");
}

TEST(ComputerLock, RefusesAlteredTruncatedOrForeignBlobs) {
  const std::string locked = computer_lock_with(kMaster, "sk-live-1234567890", true).value();
  // The text has 18 bytes, so the blob has 47. Flipping the lowest bit of each byte in turn covers
  // the leading byte, the nonce, the locked text and the closing 16 bytes.
  for (std::size_t i = 0; i < locked.size(); ++i) {
    std::string bad = locked;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_EQ(error_of(computer_lock_with(kMaster, bad, false)), kFailure) << "flipped byte " << i;
  }
  // Cuts of 0 to 46 bytes, including those too short to hold even the fixed 29.
  for (std::size_t n = 0; n < locked.size(); ++n)
    EXPECT_EQ(error_of(computer_lock_with(kMaster, locked.substr(0, n), false)), kFailure) << "length " << n;
  EXPECT_EQ(error_of(computer_lock_with(kMaster, locked + "x", false)), kFailure);
  EXPECT_EQ(error_of(computer_lock_with(std::string(32, 'o'), locked, false)), kFailure);
  // A key one byte short is refused when locking already, so no blob is ever made with it.
  EXPECT_EQ(error_of(computer_lock_with(std::string(31, 'm'), "sk", true)), kFailure);
}

// With no session bus to be found, the key lives in a file under a throwaway HOME.
class ComputerLockKeyFile : public ::testing::Test {
 protected:
  // Must stay the first member: the variables and the path below are built from it in order of
  // declaration.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path.c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home.path / "data").c_str()};
  ScopedEnv bus_env{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  // Cleared along with the address, because a bus can also be found through a socket in this
  // folder.
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", nullptr};
  const fs::path file = home.path / "data" / "corvella" / "master.key";

  // A key file made the proper way, then tampered with by the test.
  std::string make_key_file() {
    // EXPECT rather than ASSERT, which returns without a value and so cannot be used in a function
    // that returns a string.
    auto key = file_master_key(file);
    EXPECT_TRUE(key);
    return key.value_or("");
  }
  // Checks the file on its own and then the whole way through computer_lock, so a refused file
  // cannot quietly lead to some other key being used.
  void expect_refused() {
    EXPECT_EQ(error_of(file_master_key(file)), kFailure);
    EXPECT_EQ(error_of(computer_lock("sk", true)), kFailure);
  }
};

TEST_F(ComputerLockKeyFile, IsMadePrivateOnFirstUseAndThenReused) {
  ASSERT_EQ(master_key_file(), file);
  // Starts as the wrong answer, so the check below proves that master_key filled it in.
  KeySource used = KeySource::SecretService;
  auto key = master_key(&used);
  ASSERT_TRUE(key);
  EXPECT_EQ(used, KeySource::File);
  EXPECT_EQ(key->size(), 32u);
  // symlink_status looks at the entry itself, so a link to a private file would not pass for one.
  EXPECT_EQ(fs::symlink_status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(test::read_file(file), *key);
  EXPECT_EQ(master_key().value_or(""), *key);

  auto locked = computer_lock("sk-live-abc", true);
  ASSERT_TRUE(locked);
  // Opening the blob with the key read above proves that computer_lock used that very key.
  EXPECT_EQ(computer_lock_with(*key, *locked, false).value_or(""), "sk-live-abc");
  EXPECT_EQ(computer_lock(*locked, false).value_or(""), "sk-live-abc");
}

TEST_F(ComputerLockKeyFile, RefusesAFileOthersCanReach) {
  const std::string key = make_key_file();
  // Each mode leaves the owner able to read and write, and grants group or others at least one
  // right; 0610 gives the group no more than execute.
  for (auto mode : {0644, 0640, 0604, 0620, 0602, 0610}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    expect_refused();
    EXPECT_EQ(test::read_file(file), key);  // refused, not replaced
  }
}

TEST_F(ComputerLockKeyFile, RefusesAFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  make_key_file();
  // Root can read the file whoever owns it, so the refusal has to come from looking at the owner.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  expect_refused();
}

TEST_F(ComputerLockKeyFile, RefusesASymlinkInItsPlace) {
  const fs::path planted = home.path / "planted.key";
  test::write_file(planted, std::string(32, 'p'));
  // The target has the right size and mode, which leaves the link itself as the only reason to
  // refuse.
  fs::permissions(planted, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(file.parent_path());
  fs::create_symlink(planted, file);
  expect_refused();

  // Nor is a dangling one followed to make a key wherever it points.
  fs::remove(planted);
  expect_refused();
  EXPECT_FALSE(fs::exists(planted));
}

TEST_F(ComputerLockKeyFile, RefusesWrongSizeOrNotAFile) {
  fs::create_directories(file.parent_path());
  for (const std::string& contents : {std::string(31, 'k'), std::string(33, 'k'), std::string()}) {
    test::write_file(file, contents);
    // With the mode made right, only the size can be at fault. The empty file matters too: it is
    // refused, not filled with a new key.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    expect_refused();
    EXPECT_EQ(test::read_file(file), contents);
  }
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // must not block waiting for a writer
  expect_refused();
  fs::remove(file);
  fs::create_directory(file);
  expect_refused();
}

TEST_F(ComputerLockKeyFile, RacingCreatorsAgreeOnOneKey) {
  constexpr int kRounds = 20, kRacers = 8;
  for (int round = 0; round < kRounds; ++round) {
    // A new folder each round, so the threads race to create the folders as well as the file.
    const fs::path racy = home.path / ("round" + std::to_string(round)) / "corvella" / "master.key";
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<Result<std::string>> keys(kRacers);
    std::latch start(kRacers);
    {
      // The end of this block joins the threads, so the keys are complete before they are
      // compared.
      std::vector<std::jthread> racers;
      for (auto& key : keys)
        racers.emplace_back([&] {
          start.arrive_and_wait();
          key = file_master_key(racy);
        });
    }
    for (const auto& key : keys) {
      ASSERT_TRUE(key) << "round " << round;
      EXPECT_EQ(*key, *keys[0]) << "round " << round;
    }
    EXPECT_EQ(test::read_file(racy), *keys[0]);
    // The key is the only entry: no racer leaves a temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(racy.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(ComputerLockKeyFile, FallsBackToHomeWhenXdgDataHomeIsUnusable) {
  const fs::path fallback = home.path / ".local" / "share" / "corvella" / "master.key";
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/data"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    ScopedEnv xdg("XDG_DATA_HOME", value);
    EXPECT_EQ(master_key_file(), fallback);
  }
  ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
  auto key = master_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(test::read_file(fallback), *key);
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(ComputerLockKeyFile, FailsWithoutAHomeRatherThanUsingTheWorkingFolder) {
  ScopedEnv no_home("HOME", nullptr);
  ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(master_key_file(), fs::path());
  EXPECT_EQ(error_of(master_key()), kFailure);
  EXPECT_EQ(error_of(computer_lock("sk", true)), kFailure);
  // An empty base folder joined with the rest would give a relative path, and a key in the working
  // folder.
  EXPECT_FALSE(fs::exists("corvella"));
}

// These need the throwaway keyring on a private bus that tests/wrapped/secret_service_lock.sh sets up;
// anywhere else they would reach the user's own keyring, so they skip.
class SecretServiceKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The skip returns from SetUp, so the deletion below is never reached on a user's own keyring.
    // The second variable only has to exist, while the bus address must not be empty.
    if (!bus || !*bus || !std::getenv("CORVELLA_TEST_PRIVATE_KEYRING"))
      GTEST_SKIP() << "needs the private keyring of secret_service_lock.sh";
    forget_stored_key();
  }

  static void forget_stored_key() {
    SecretSchema schema{};
    schema.name = "org.corvella.MasterKey";
    schema.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    // Finding nothing to delete also returns false, but sets no error; hence the check on the
    // error and not on the result. The last nullptr ends the attribute list.
    secret_password_clear_sync(&schema, nullptr, &error, "purpose", "locked keys", nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
  }

  TempDir data;
  ScopedEnv data_env{"XDG_DATA_HOME", data.path.c_str()};
};

TEST_F(SecretServiceKeyring, KeepsOneKeyThatLocksAndUnlocks) {
  auto key = secret_service_master_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(secret_service_master_key().value_or(""), *key);
  KeySource used = KeySource::File;
  EXPECT_EQ(master_key(&used).value_or(""), *key);
  EXPECT_EQ(used, KeySource::SecretService);

  auto locked = computer_lock("sk-live-abc", true);
  ASSERT_TRUE(locked);
  EXPECT_EQ(computer_lock_with(*key, *locked, false).value_or(""), "sk-live-abc");
  EXPECT_EQ(computer_lock(*locked, false).value_or(""), "sk-live-abc");
  EXPECT_FALSE(fs::exists(master_key_file()));
}

TEST_F(SecretServiceKeyring, TakesOverAKeyFileMadeWhileItWasAway) {
  // The keyring is empty here, so it must adopt the file's key. A new one would leave everything
  // locked with the file's key unreadable.
  auto from_file = file_master_key(master_key_file());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(secret_service_master_key().value_or(""), *from_file);
}

}  // namespace
}  // namespace corvella::platform

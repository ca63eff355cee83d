#include "agent/apr1.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace vesk::agent {
namespace {

// Expected values come from `openssl passwd -apr1 -salt SALT PASSWORD`, an
// implementation of the scheme independent of this one.
TEST(Apr1CryptWithSalt, KnownVectors) {
  struct Case {
    std::string password, salt, want;
  };
  const std::vector<Case> cases = {
      {"password", "abcdefgh", "$apr1$abcdefgh$FBwExRW4dCc8aL.OvjpIE1"},
      // Only the first 8 bytes of a longer salt are used and written.
      {"password", "abcdefghijkl", "$apr1$abcdefgh$FBwExRW4dCc8aL.OvjpIE1"},
      {"", "abcdefgh", "$apr1$abcdefgh$L.PT565ESX4Tp2bqNs7Ie."},
      {"0123456789abcdefXYZ-long-password!", "12345678", "$apr1$12345678$dScA7Xufq76RWRuZlvmcK/"},
      {"\u5BC6\u7801\u6D4B\u8BD5\u00E4", "saltsalt", "$apr1$saltsalt$sUTV1T30vl76na7cDD9F7/"},
      {"hello", "./9AZaz.", "$apr1$./9AZaz.$yhbusjmGs1QZ/ZY0ZMXIL."},
      {"a", "Xy7.Q/aB", "$apr1$Xy7.Q/aB$9E0.6nHx6f/WRxTpxZMwV0"},
      // Exactly one and just over one block of the alternate digest.
      {"0123456789abcdef", "qwertyui", "$apr1$qwertyui$cHbBUmM.2ZZrtdYlegAmC1"},
      {"0123456789abcdef0", "qwertyui", "$apr1$qwertyui$qKxsl4tL5O6F.i2i1Nryu."},
      {"pass word with spaces and a tab\tx", "zzzzzzzz", "$apr1$zzzzzzzz$uav0R57GBl326gDDo1DSs1"},
      {"secret", "ab", "$apr1$ab$jiiV6N7hIIuIoJbc1hxOE/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password + " / " + c.salt);
    EXPECT_EQ(apr1CryptWithSalt(c.password, c.salt), c.want);
  }
}

TEST(Apr1RandomSalt, LengthAndAlphabet) {
  for (std::int64_t n : {0, 1, 8, 12, 300}) {
    Result<std::string> salt = apr1RandomSalt(n);
    ASSERT_TRUE(salt.ok()) << salt.error().message();
    EXPECT_EQ(salt->size(), static_cast<size_t>(n));
    EXPECT_EQ(salt->find_first_not_of(kCryptAlphabet), std::string::npos) << *salt;
  }
  EXPECT_EQ(*apr1RandomSalt(-3), "");
  // An impossible size is an error, not a crash.
  EXPECT_FALSE(apr1RandomSalt(INT64_MAX).ok());
  // Over many draws every character of the alphabet shows up: the low six
  // bits of each byte pick the character.
  std::set<char> seen;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> salt = apr1RandomSalt(256);
    ASSERT_TRUE(salt.ok());
    seen.insert(salt->begin(), salt->end());
  }
  EXPECT_EQ(seen.size(), kCryptAlphabet.size());
}

TEST(Apr1Crypt, FreshSaltEveryCall) {
  Result<std::string> a = apr1Crypt("pw");
  Result<std::string> b = apr1Crypt("pw");
  ASSERT_TRUE(a.ok() && b.ok());
  for (const std::string& h : {*a, *b}) {
    ASSERT_EQ(h.size(), 37u) << h;
    EXPECT_EQ(h.substr(0, 6), "$apr1$");
    EXPECT_EQ(h[14], '$');
    EXPECT_EQ(h.substr(6, 8).find_first_not_of(kCryptAlphabet), std::string::npos) << h;
    EXPECT_EQ(h.substr(15).find_first_not_of(kCryptAlphabet), std::string::npos) << h;
    // Deterministic for its own salt.
    EXPECT_EQ(apr1CryptWithSalt("pw", h.substr(6, 8)), h);
  }
  EXPECT_NE(*a, *b);
}

TEST(RandomToken, SixtyFourLowercaseHex) {
  Result<std::string> a = randomToken();
  Result<std::string> b = randomToken();
  ASSERT_TRUE(a.ok() && b.ok());
  for (const std::string& t : {*a, *b}) {
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_NE(*a, *b);
}

// Exit status of the program, or nullopt when it could not be started.
std::optional<int> runQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A temporary htpasswd file, removed when it goes out of scope.
class TempHtpasswd {
 public:
  TempHtpasswd() {
    std::string tmpl = ::testing::TempDir() + "apr1_htpasswd_XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd >= 0) {
      close(fd);
      path_ = tmpl;
    }
  }
  ~TempHtpasswd() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempHtpasswd(const TempHtpasswd&) = delete;
  TempHtpasswd& operator=(const TempHtpasswd&) = delete;

  const std::string& path() const { return path_; }
  bool write(const std::string& content) const {
    FILE* f = fopen(path_.c_str(), "w");
    if (!f) return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
  }

 private:
  std::string path_;
};

TEST(Apr1Crypt, ApacheVerifierAcceptsHashes) {
  if (!runQuietly({"htpasswd"}).has_value()) GTEST_SKIP() << "htpasswd not installed";
  TempHtpasswd file;
  ASSERT_FALSE(file.path().empty());
  const std::vector<std::string> passwords = {
      "password", "", "0123456789abcdefXYZ-long-password!", "\u5BC6\u7801\u00E4", "a b\tc",
      "e3b0c44298fc1c14",
  };
  for (const std::string& password : passwords) {
    SCOPED_TRACE("[" + password + "]");
    Result<std::string> hash = apr1Crypt(password);
    ASSERT_TRUE(hash.ok()) << hash.error().message();
    ASSERT_TRUE(file.write("user:" + *hash + "\n"));
    EXPECT_EQ(runQuietly({"htpasswd", "-vb", file.path(), "user", password}), 0) << *hash;
    EXPECT_NE(runQuietly({"htpasswd", "-vb", file.path(), "user", password + "x"}), 0) << *hash;
  }
  // A salt longer than eight characters yields a hash htpasswd still accepts.
  ASSERT_TRUE(file.write("user:" + apr1CryptWithSalt("pw", "ABCDEFGHIJKL") + "\n"));
  EXPECT_EQ(runQuietly({"htpasswd", "-vb", file.path(), "user", "pw"}), 0);
}

}  // namespace
}  // namespace vesk::agent

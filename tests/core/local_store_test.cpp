#include "core/local_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/platform.h"
#include "tests/support/scratch_dir.h"

namespace xk::local_store_test {
namespace {

using test::ScratchDir;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

bool isLowerHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XK_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) unsetenv(name);
  }
  ScratchDir m_tmp;
};

TEST_F(DataDirTest, ChoosesTheFirstSetLocationAndCreatesItOwnerOnly) {
  struct Case {
    const char* xk;
    const char* local;
    const char* xdg;
    const char* home;
    std::string expected;  // relative to the scratch dir
  };
  const Case cases[] = {
      {"a/b/c", "l", "x", "h", "a/b/c"},  // used unchanged, whole chain created
      {"", "l", "x", "h", "l/quenvale"},
      {nullptr, nullptr, "x", "h", "x/quenvale"},
      {nullptr, nullptr, "", "h", "h/.local/share/quenvale"},
  };
  for (const Case& c : cases) {
    auto set = [&](const char* name, const char* value) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, *value != '\0' ? m_tmp.file(value).c_str() : "", 1);
      }
    };
    set("XK_DATA_DIR", c.xk);
    set("LOCALAPPDATA", c.local);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = dataDir();
    ASSERT_TRUE(dir.ok()) << dir.error().context;
    EXPECT_EQ(*dir, m_tmp.file(c.expected));
    EXPECT_TRUE(std::filesystem::is_directory(*dir));
    EXPECT_EQ(modeOf(*dir), 0700u);
  }
}

TEST_F(DataDirTest, FailsWhenNothingNamesALocation) {
  setenv("XK_DATA_DIR", "", 1);
  auto dir = dataDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().kind, FailureKind::unsupported);
  EXPECT_EQ(dir.error().context, "none of XK_DATA_DIR, LOCALAPPDATA, XDG_DATA_HOME and HOME is set");
}

TEST_F(DataDirTest, FailsWhenTheDirectoryCannotBeCreated) {
  m_tmp.write("file", "x");
  setenv("XK_DATA_DIR", m_tmp.file("file/store").c_str(), 1);
  auto dir = dataDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().kind, FailureKind::driver_error);
  EXPECT_EQ(dir.error().context, "cannot create local store " + m_tmp.file("file/store") + ": Not a directory");
}

TEST(LocalStore, WritersProduceTheExactFiles) {
  ScratchDir dir;
  ASSERT_TRUE(writeToken(dir.path(), "tok.en-1").ok());
  ASSERT_TRUE(writeVersionSkipped(dir.path(), "1.2.3").ok());
  ASSERT_TRUE(writeLocalOnly(dir.path(), true).ok());
  ASSERT_TRUE(writeReportSig(dir.path(), "CERT", std::string(64, 'f')).ok());
  EXPECT_EQ(dir.read("token"), "tok.en-1\n");
  EXPECT_EQ(dir.read("version_skipped"), "1.2.3\n");
  EXPECT_EQ(dir.read("local_only"), "on\n");
  EXPECT_EQ(dir.read("report_sig"), "CERT\n" + std::string(64, 'f') + "\n");
  ASSERT_TRUE(writeLocalOnly(dir.path(), false).ok());
  EXPECT_EQ(dir.read("local_only"), "off\n");
  EXPECT_EQ(modeOf(dir.file("token")), 0600u);
  EXPECT_EQ(modeOf(dir.file("report_sig")), 0600u);
  EXPECT_EQ(runsDir(dir.path()), dir.file("runs"));
}

TEST(LocalStore, WritersDoNotCreateTheDirectory) {
  ScratchDir dir;
  auto r = writeVersionSkipped(dir.file("missing"), "1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().context.rfind("cannot create " + dir.file("missing"), 0), 0u) << r.error().context;
}

TEST(LocalStore, LineReadersTrimTrailingBlanksOnly) {
  struct Case {
    std::string content;
    std::string version;
  };
  const Case cases[] = {
      {"1.2.3 \r\n", "1.2.3"},
      {" 1.2.3\nsecond\n", " 1.2.3"},
      {"\t1.2 \r \n", "\t1.2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("version_skipped", c.content);
    EXPECT_EQ(readVersionSkipped(dir.path()), c.version) << c.content;
  }
  ScratchDir empty;
  EXPECT_EQ(readVersionSkipped(empty.path()), "");
}

TEST(LocalStore, TokenIsUsedOnlyWhenItIsABearerToken) {
  struct Case {
    std::string content;
    std::string token;
  };
  const Case cases[] = {
      {"abc.DEF_12-~+/== \r\n", "abc.DEF_12-~+/=="},
      {" abc\n", ""},             // a leading space stays and makes it unusable
      {"ab c\n", ""},
      {"abc\r\nX-Evil: 1\n", "abc"},
      {"a=b\n", ""},
      {"==\n", ""},
      {"\n", ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("token", c.content);
    EXPECT_EQ(readToken(dir.path()), c.token) << c.content;
  }
  ScratchDir none;
  EXPECT_EQ(readToken(none.path()), "");
}

TEST(LocalStore, LocalOnlyIsOnUnlessTheFirstLineIsOff) {
  struct Case {
    std::string content;
    bool on;
  };
  const Case cases[] = {
      {"off\r\n", false}, {"off   ", false}, {"of", true}, {"", true},
      {"on\n", true},     {"OFF\n", true},   {" off\n", true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("local_only", c.content);
    EXPECT_EQ(readLocalOnly(dir.path()), c.on) << c.content;
  }
  ScratchDir dir;
  EXPECT_FALSE(readLocalOnly(dir.path()));
  std::filesystem::create_directory(dir.file("local_only"));
  EXPECT_TRUE(readLocalOnly(dir.path()));
}

TEST(LocalStore, ReportSigReadsTwoLines) {
  struct Case {
    std::string content;
    std::string cert, seed;
  };
  const Case cases[] = {
      {"C \nS\r\n", "C", "S"},
      {"C", "C", ""},
      {"C\n", "C", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("report_sig", c.content);
    const ReportSig sig = readReportSig(dir.path());
    EXPECT_EQ(sig.cert, c.cert) << c.content;
    EXPECT_EQ(sig.seed, c.seed) << c.content;
  }
}

TEST(LocalStore, ContributorIdKeepsAValidIdAndReplacesAnythingElse) {
  const std::string valid = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string content;
    bool kept;
  };
  const Case cases[] = {
      {valid, true},
      {"\n\n  " + valid + "\n", true},
      {valid.substr(0, 31), false},
      {valid + "0", false},
      {"0123 " + valid, false},
      {std::string(32, 'A'), false},  // reaches an HTTP header: only lower-case hex is used
      {std::string(32, 'g'), false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("contributor_id", c.content);
    const std::string id = contributorId(dir.path());
    if (c.kept) {
      EXPECT_EQ(id, valid);
      EXPECT_EQ(dir.read("contributor_id"), c.content);
    } else {
      EXPECT_TRUE(isLowerHex32(id)) << id;
      EXPECT_EQ(dir.read("contributor_id"), id) << c.content;
    }
  }
  ScratchDir fresh;
  const std::string made = contributorId(fresh.path());
  EXPECT_TRUE(isLowerHex32(made));
  EXPECT_EQ(contributorId(fresh.path()), made);
}

TEST(LocalStore, ContributorIdStillAnswersWhenTheStoreCannotBeWritten) {
  ScratchDir dir;
  const std::string a = contributorId(dir.file("missing"));
  const std::string b = contributorId(dir.file("missing"));
  EXPECT_TRUE(isLowerHex32(a));
  EXPECT_TRUE(isLowerHex32(b));
  EXPECT_NE(a, b);
}

TEST(LocalStore, HostIdHashesTheMachineId) {
  // Digest computed independently: hashlib.sha256(b"xk-host-v1:" + guid).hexdigest().
  EXPECT_EQ(hostIdOf("0123456789abcdef0123456789abcdef"),
            "97c98e7f610313b38d67caf2f9be9c2ba0d351e89fefc90ee397fbe3112e16fd");
  EXPECT_EQ(hostIdOf(""), "");
  const std::string guid = os::machineGuid();
  EXPECT_EQ(hostId(), guid.empty() ? std::string() : hostIdOf(guid));
}

}  // namespace
}  // namespace xk::local_store_test

// The URL splitter: one row per rule, each part checked (absent parts as none).
#include "net/yuarel.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace {

struct UrlCase {
  const char* name;
  const char* url;
  int result;
  const char* scheme;
  const char* username;
  const char* password;
  const char* host;
  int32_t port;
  const char* path;
  const char* query;
  const char* fragment;
};

constexpr const char* N = nullptr;  // an absent part

const UrlCase k_Cases[] = {
    {"NoPathNoPort", "http://example.test", 0, "http", N, N, "example.test", 80, N, N, N},
    {"HttpsDefaultsTo443", "https://example.test", 0, "https", N, N, "example.test", 443, N, N, N},
    {"UpperCaseHttpsIsTls", "HTTPS://example.test/", 0, "HTTPS", N, N, "example.test", 443, "", N, N},
    {"PortPathQueryFragment", "http://host.test:8080/a/b?x=1#frag", 0, "http", N, N, "host.test", 8080, "a/b", "x=1",
     "frag"},
    {"HashBeforeQuestionKeepsItInFragment", "http://host.test/p#f?x", 0, "http", N, N, "host.test", 80, "p", N, "f?x"},
    {"UserInformation", "ftp://user:secret@host.test/f", 0, "ftp", "user", "secret", "host.test", 80, "f", N, N},
    {"ColonSlashMeansNoPort", "http://host.test:/p", 0, "http", N, N, "host.test", 80, "p", N, N},
    {"PortZeroTakesTheDefault", "https://host.test:0/p", 0, "https", N, N, "host.test", 443, "p", N, N},
    {"HighestPort", "http://h.test:65535/", 0, "http", N, N, "h.test", 65535, "", N, N},
    {"BarePath", "/folder/file?q=2", 0, N, N, N, N, 80, "folder/file", "q=2", N},
    {"QueryWithoutPath", "http://h.test?x=1", 0, "http", N, N, "h.test", 80, N, "x=1", N},
    {"EightCharactersAreTooShort", "http://a", -2, N, N, N, N, 0, N, N, N},
    {"EmptyIsTooShort", "", -2, N, N, N, N, 0, N, N, N},
    {"NoSchemeSeparator", "example.test/path", -4, N, N, N, N, 0, N, N, N},
    {"SchemeWithoutSlashes", "http:example.test", -4, N, N, N, N, 0, N, N, N},
    {"EmptyScheme", "://example.test", -4, N, N, N, N, 0, N, N, N},
    {"EmptyHost", "http:///path/x", -4, N, N, N, N, 0, N, N, N},
    {"UserInformationFirst", "http://@host.test/", -4, N, N, N, N, 0, N, N, N},
    {"UserInformationWithoutColon", "http://user@host.test/", -4, N, N, N, N, 0, N, N, N},
    {"EmptyHostAfterUser", "http://u:p@/path", -4, N, N, N, N, 0, N, N, N},
    {"ColonAtTheEnd", "http://host.test:", -4, N, N, N, N, 0, N, N, N},
    {"PortAbove65535", "http://host.test:65536/", -4, N, N, N, N, 0, N, N, N},
    {"PortFarAbove", "http://host.test:99999999999999999999/", -4, N, N, N, N, 0, N, N, N},
    {"PortWithLetters", "http://host.test:80x/", -4, N, N, N, N, 0, N, N, N},
    {"NegativePort", "http://host.test:-1/", -4, N, N, N, N, 0, N, N, N},
    {"SpaceInPath", "http://host.test/a b", -4, N, N, N, N, 0, N, N, N},
    {"CRLFInPath", "http://host.test/a\r\nX-Injected: 1", -4, N, N, N, N, 0, N, N, N},
    {"LFInHost", "http://host\n.test/", -4, N, N, N, N, 0, N, N, N},
    {"TabInQuery", "http://host.test/?a=\t", -4, N, N, N, N, 0, N, N, N},
    {"DelInFragment", "http://host.test/#\x7f", -4, N, N, N, N, 0, N, N, N},
    {"EscapeInHost", "http://ho\x1bst.test/", -4, N, N, N, N, 0, N, N, N},
};

void ExpectPart(const char* what, const char* got, const char* want) {
  if (want == nullptr) {
    EXPECT_EQ(got, nullptr) << what;
  } else {
    ASSERT_NE(got, nullptr) << what;
    EXPECT_STREQ(got, want) << what;
  }
}

class YuarelTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(YuarelTest, Splits) {
  const UrlCase& c = GetParam();
  yuarel parts;
  ASSERT_EQ(yuarel_init(&parts, c.url), c.result);
  if (c.result != 0) {
    EXPECT_EQ(parts.copy, nullptr) << "a refused URL owns nothing";
    return;
  }
  ExpectPart("scheme", parts.scheme, c.scheme);
  ExpectPart("username", parts.username, c.username);
  ExpectPart("password", parts.password, c.password);
  ExpectPart("host", parts.host, c.host);
  EXPECT_EQ(parts.port, c.port);
  ExpectPart("path", parts.path, c.path);
  ExpectPart("query", parts.query, c.query);
  ExpectPart("fragment", parts.fragment, c.fragment);
  CaptureStdout log;
  yuarel_dispose(&parts);
  EXPECT_NE(log.Take().find("yuarel_dispose: "), std::string::npos);
  EXPECT_EQ(parts.copy, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Urls, YuarelTest, ::testing::ValuesIn(k_Cases),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(YuarelNoUrl, NoneIsRefused) {
  yuarel parts;
  EXPECT_EQ(yuarel_init(&parts, nullptr), -1);
}

TEST(YuarelCopy, PartsPointIntoTheirOwnCopy) {
  std::string url = "http://host.test:81/path?q=1";
  yuarel parts;
  ASSERT_EQ(yuarel_init(&parts, url.c_str()), 0);
  url.assign(url.size(), 'z');  // the caller's text changes; the parts do not
  EXPECT_STREQ(parts.host, "host.test");
  EXPECT_STREQ(parts.path, "path");
  CaptureStdout quiet;
  yuarel_dispose(&parts);
}

}  // namespace

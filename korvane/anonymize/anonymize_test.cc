#include "korvane/anonymize/anonymize.h"

#include <gtest/gtest.h>

TEST(MaskURLs, Smoke) {
  EXPECT_EQ(korvane::anonymize::MaskURLs(R"({"a":"http://x.com/p","b":"10.0.0.1:8080","c":"/etc/x.toml"})"),
            R"({"a":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","b":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","c":"/etc/x.toml"})");
}

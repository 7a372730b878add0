#include "base/quote.h"

#include <gtest/gtest.h>

namespace mervane {
namespace {

TEST(Quote, Table) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"", R"("")"},
      {"/rootfs/usr/lib/libx.so", R"("/rootfs/usr/lib/libx.so")"},
      {"a b", R"("a b")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                            // é stays
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本 stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji (So) stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // U+FFFD itself is printable
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space (Zs)
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xad", R"("\u00ad")"},                                   // soft hyphen (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator (Zl)
      {"\xe2\x80\x8b", R"("\u200b")"},                               // zero width space (Cf)
      {"\xef\xb7\x90", R"("\ufdd0")"},                               // noncharacter (Cn)
      {"\xee\x80\x80", R"("\ue000")"},                               // private use (Co)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag (Cf)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                       // Cn, top of range
      {"\xf0\x9f\xab\xa8", "\"\xf0\x9f\xab\xa8\""},                  // U+1FAE8, new in Unicode 15.0
      {"\xe1\xb7\x8f", "\"\xe1\xb7\x8f\""},                          // U+1DCF combining mark (Mn)
  };
  for (const auto& r : rows)
    EXPECT_EQ(quote(r.in), r.want) << "input bytes " << ::testing::PrintToString(r.in);
}

}  // namespace
}  // namespace mervane

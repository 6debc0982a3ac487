#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/unicode_tables.hpp"

namespace cuewire::text {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(Quote, EscapesLikeLogLinesNeed) {
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},                     // not UTF-8
      {"a\xc3", R"("a\xc3")"},                   // cut-off sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},             // overlong form
      {"Beyonc\u00e9 \u2013 \U0001F600", "\"Beyonc\u00e9 \u2013 \U0001F600\""},
      {"\u00a0", R"("\u00a0")"},                 // no-break space is not printable
      {"\u200b\ue000", R"("\u200b\ue000")"},     // format and private-use characters
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.in;
  }
}

TEST(Concat, JoinsEveryPieceInOrder) {
  EXPECT_EQ(concat({}), "");
  EXPECT_EQ(concat({"", ""}), "");
  EXPECT_EQ(concat({"Field[", "12", "]: ", "TITLE=x"}), "Field[12]: TITLE=x");
  const std::string longer(100, 'x');
  std::string joined("a\0b", 3); // built in steps: GCC 12 warns falsely (-Warray-bounds) about `+` of temporaries
  joined += longer;
  joined += "\u2014";
  EXPECT_EQ(concat({std::string_view("a\0b", 3), longer, "\u2014"}), joined);
}

TEST(JsonQuote, HtmlSafeEscapesForPayloadAndConfig) {
  const Case cases[] = {
      {"AC/DC", R"("AC/DC")"},
      {"Tom & Jerry <live>", R"("Tom \u0026 Jerry \u003clive\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\xff\xc3", R"("caf\ufffd\ufffd")"},
      {"R\u00f6yksopp \U0001F3B5", "\"R\u00f6yksopp \U0001F3B5\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuote(c.in, JsonEscape::htmlSafe), c.want) << c.in;
  }
}

TEST(JsonQuote, MinimalLeavesHtmlCharactersAlone) {
  EXPECT_EQ(jsonQuote("a<b>&\u2028\"\n", JsonEscape::minimal), "\"a<b>&\u2028\\\"\\n\"");
  EXPECT_EQ(jsonQuote("\xff", JsonEscape::minimal), R"("\ufffd")");
}

TEST(WhiteSpace, TrimAndFieldsUseUnicodeWhiteSpace) {
  const Case trims[] = {
      {" \t\r\n\v\f a b \u00a0", "a b"},
      {"\u3000x\u2029\u0085", "x"},
      {"\u1680\u2000\u200a\u202f\u205fy", "y"},
      {"\u200bz\u200b", "\u200bz\u200b"}, // zero-width space is not white space
      {"\xff ", "\xff"},
      {" \xe2\x80", "\xe2\x80"},          // a cut-off sequence at the end stays
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : trims) {
    EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
  }
  EXPECT_EQ(fields("  GET \t /x\u00a0HTTP/1.1  "), (std::vector<std::string_view>{"GET", "/x", "HTTP/1.1"}));
  EXPECT_TRUE(fields(" \u3000 ").empty());
}

TEST(Case, SimpleMappingsAndFolding) {
  EXPECT_EQ(toUpper("source"), "SOURCE");
  EXPECT_EQ(toUpper("http/1.1"), "HTTP/1.1");
  EXPECT_EQ(toUpper("stra\u00dfe"), "STRA\u00dfE"); // no simple upper case for sharp s
  EXPECT_EQ(toUpper("\u01c6"), "\u01c4");
  EXPECT_EQ(toLower("\u00c4\u00d6\u00dc Sigur R\u00d3S"), "\u00e4\u00f6\u00fc sigur r\u00f3s");
  EXPECT_EQ(toLower("\u0130"), "i");                 // simple mapping only
  EXPECT_EQ(toLower("\u0391\u03a9\xff"), "\u03b1\u03c9\xff");
  EXPECT_TRUE(equalFold("/TRAKTOR", "/traktor"));
  EXPECT_TRUE(equalFold("\u017f", "s"));             // long s folds to s
  EXPECT_TRUE(equalFold("\u212a", "k"));             // Kelvin sign
  EXPECT_TRUE(equalFold("\u03a3", "\u03c2"));        // final sigma
  EXPECT_FALSE(equalFold("\u00df", "ss"));           // simple folding keeps lengths
  EXPECT_FALSE(equalFold("/a", "/ab"));
  EXPECT_FALSE(equalFold("\xff", "\xfe"));
  EXPECT_TRUE(equalFold("\xff", "\xff"));
  // foldCase is the key equalFold compares by.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"/TRAKTOR", "/traktor"}, {"\u017f", "s"}, {"\u212a", "k"}, {"\u03a3", "\u03c2"}, {"\xff", "\xff"},
           {"\u00df", "ss"}, {"\xff", "\xfe"}, {"R\u00d6YKSOPP", "r\u00f6yksopp"}}) {
    EXPECT_EQ(foldCase(a) == foldCase(b), equalFold(a, b)) << a << " / " << b;
  }
  EXPECT_EQ(foldCase("R\u00d6YKSOPP \xff"), "r\u00f6yksopp \xff");
}

// ASCII is answered without the tables: the answers must be the tables' own.
TEST(Case, AsciiAnswersAreTheTablesAnswers) {
  const auto mapped = [](std::span<const unicode::CaseMapEntry> table, char32_t cp) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.from == cp; });
    return it == table.end() ? cp : it->to;
  };
  const auto within = [](std::span<const unicode::CodeRange> table, char32_t cp) {
    return std::any_of(table.begin(), table.end(), [&](const auto& r) { return cp >= r.first && cp <= r.last; });
  };
  for (char32_t cp = 0; cp < 0x80; ++cp) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    const std::string c(1, static_cast<char>(cp));
    EXPECT_EQ(toUpper(c), std::string(1, static_cast<char>(mapped(unicode::kSimpleUpper, cp))));
    EXPECT_EQ(toLower(c), std::string(1, static_cast<char>(mapped(unicode::kSimpleLower, cp))));
    EXPECT_EQ(static_cast<unsigned>(simpleFold(cp)), static_cast<unsigned>(mapped(unicode::kSimpleFold, cp)));
    EXPECT_EQ(isPrint(cp), within(unicode::kPrintable, cp));
    EXPECT_EQ(isSpace(cp), within(unicode::kWhiteSpace, cp));
  }
  EXPECT_EQ(toUpper("Beyonc\u00e9 \u01c6x"), "BEYONC\u00c9 \u01c4X"); // ASCII and the tables in one text
}

TEST(Duration, FormatsAsTheDisconnectLineShowsIt) {
  using std::chrono::milliseconds;
  const std::pair<long long, std::string_view> cases[] = {
      {0, "0s"},          {250, "250ms"},     {999, "999ms"},       {1000, "1s"},
      {1001, "1.001s"},   {1010, "1.01s"},    {3250, "3.25s"},      {4500, "4.5s"},
      {60000, "1m0s"},    {123250, "2m3.25s"}, {3607000, "1h0m7s"}, {90061500, "25h1m1.5s"},
  };
  for (const auto& [ms, want] : cases) {
    EXPECT_EQ(formatDuration(milliseconds(ms)), want) << ms;
  }
}

TEST(Utf8, DecodesAndEncodesEveryLength) {
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    appendUtf8(s, cp);
    const Utf8Step step = decodeUtf8(s, 0);
    EXPECT_TRUE(step.valid);
    EXPECT_EQ(step.cp, cp);
    EXPECT_EQ(step.len, s.size());
  }
  EXPECT_FALSE(decodeUtf8("\xf4\x90\x80\x80", 0).valid); // above U+10FFFF
}

} // namespace
} // namespace cuewire::text

namespace cuewire::text {
namespace {

TEST(ValidUtf8, EachBadByteBecomesOneReplacementCharacter) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"plain", "plain", false},
      {"Beyonc\u00e9 \U0001F3B5", "Beyonc\u00e9 \U0001F3B5", false},
      {"Beyonc\xe9", "Beyonc\uFFFD", true},
      {"\xc3", "\uFFFD", true},                     // cut short
      {"\xe2\x82", "\uFFFD\uFFFD", true},           // cut short, two bytes
      {"\xc0\xaf", "\uFFFD\uFFFD", true},           // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", true}, // a surrogate
      {"a\xff" "b", "a\uFFFDb", true},
  };
  for (const auto& [in, want, replaced] : cases) {
    bool any = !replaced;
    EXPECT_EQ(validUtf8(in, &any), want) << in;
    EXPECT_EQ(any, replaced) << in;
  }
}

} // namespace
} // namespace cuewire::text

namespace cuewire::text {
namespace {

TEST(TruncateUtf8, CutsBeforeACharacterThatWouldNotFit) {
  const std::tuple<std::string_view, std::size_t, std::string_view> cases[] = {
      {"abc", 5, "abc"}, {"abc", 3, "abc"}, {"abc", 2, "ab"}, {"a\u00e4b", 2, "a"}, {"a\u00e4b", 3, "a\u00e4"},
      {"\u20ac\u20ac", 5, "\u20ac"}, {"\U0001F3B5x", 3, ""}, {"ab\xff", 2, "ab"}, {"", 0, ""},
  };
  for (const auto& [in, max, want] : cases) {
    EXPECT_EQ(text::truncateUtf8(in, max), want) << in << " " << max;
  }
}

TEST(ControlsToSpaces, EveryLineBreakAndControlBecomesABlank) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"A\n00:00 Fake", "A 00:00 Fake"},
      {"a\r\nb\tc\x1b[1m", "a  b c [1m"},
      {"\x7f\u0085\u0080\u009f", "    "},
      {"x\u2028y\u2029z", "x y z"},
      {"caf\u00e9 \u00a0\u3000 \U0001F3B5", "caf\u00e9 \u00a0\u3000 \U0001F3B5"}, // other white space stays
      {"bad \xc3 byte", "bad \xc3 byte"},                                          // not ours to repair here
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(text::controlsToSpaces(in), want) << in;
  }
}

TEST(LegacyCharsets, ConvertedToUtf8) {
  EXPECT_EQ(latin1ToUtf8("Beyonc\xe9 \x93x\x94 \xff"), "Beyonc\u00e9 \u0093x\u0094 \u00ff");
  EXPECT_EQ(windows1252ToUtf8("Beyonc\xe9 \x93x\x94 \x80 \x81 \x9f"), "Beyonc\u00e9 \u201cx\u201d \u20ac \u0081 \u0178");
  const std::pair<std::string_view, std::string_view> fallback[] = {
      {"plain ASCII", "plain ASCII"},
      {"Beyonc\u00e9", "Beyonc\u00e9"},               // valid UTF-8 is never touched
      {"Beyonc\xe9", "Beyonc\u00e9"},                 // a Latin-1 byte
      {"\x93Quoted\x94 \x96 Dash", "\u201cQuoted\u201d \u2013 Dash"},
      {"Caf\xc3\xa9 and caf\xe9", "Caf\u00c3\u00a9 and caf\u00e9"}, // one bad byte: all of it is 1252
  };
  for (const auto& [in, want] : fallback) {
    EXPECT_EQ(utf8OrWindows1252(in), want) << in;
  }
}

} // namespace
} // namespace cuewire::text

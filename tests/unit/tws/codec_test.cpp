// The field codec and the framing: how values are written and read, and how bad bytes are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "tws/codec.hpp"
#include "tws/wire.hpp"

namespace tessmoor::tws {
namespace {

// Ends every field with a NUL, the last one included, so an empty field is a lone NUL and {"9",
// "1", "5"} makes six bytes.
std::string payload(std::initializer_list<std::string_view> fields) {
    std::string out;
    for (auto f : fields) {
        out.append(f);
        out.push_back('\0');
    }
    return out;
}

TEST(FieldWriter, WritesEachKindAsTheProtocolDoes) {
    FieldWriter w;
    // A whole number is written without a decimal point, and an absent value as an empty field,
    // which keeps the fields after it in place.
    w.integer(-1).integer(2147483647).number(150.25).number(100).number(0.5).number_or_empty(std::nullopt);
    w.boolean(true).boolean(false).empty().text("AAPL").integer_or_empty(std::nullopt);
    auto out = w.take();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, payload({"-1", "2147483647", "150.25", "100", "0.5", "", "1", "0", "", "AAPL", ""}));
}

TEST(FieldWriter, RefusesValuesThatWouldCorruptTheMessage) {
    struct Case {
        const char* name;
        std::function<void(FieldWriter&)> write;
    };
    // The writer's calls return no error themselves; the refusal appears at take(). The text with
    // a NUL is built with an explicit length of 5, as a plain literal would end at "AA" and pass.
    const Case cases[] = {
        {"NUL inside a text would shift every later field", [](FieldWriter& w) { w.text(std::string("AA\0PL", 5)); }},
        {"control character", [](FieldWriter& w) { w.text("AA\x01PL"); }},
        {"non-ASCII byte", [](FieldWriter& w) { w.text("Soci\xc3\xa9t\xc3\xa9"); }},
        {"NaN price", [](FieldWriter& w) { w.number(std::nan("")); }},
        {"infinite quantity", [](FieldWriter& w) { w.number(INFINITY); }},
    };
    for (const auto& c : cases) {
        // A new writer for each case, so one refusal cannot stand in for the next.
        FieldWriter w;
        c.write(w);
        auto out = w.take();
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().kind, ErrorKind::Encode) << c.name;
    }
    FieldWriter ok;
    // Tab, CR and LF are control characters too, but are let through.
    ok.text("tab\tCR\rLF\n allowed");
    EXPECT_TRUE(ok.take());
}

TEST(FieldReader, ReadsUnsetAndEmptyValuesAsTheOfficialReadersDo) {
    // One field for each read below, in the same order; a read added or removed shifts all that
    // follow.
    std::string p = payload({"", "7", "", "2147483647", "", "1.7976931348623157E308", "1.7976931348623157e+308", "0.0",
                             "", "9223372036854775807", "-9223372036854775808", "2147483647", "12.5", "", "1", "0",
                             "true", "Infinity"});
    FieldReader r(p);
    // An empty field is 0 for a plain integer but no value for the _or_unset reads.
    EXPECT_EQ(r.int32(), 0);
    EXPECT_EQ(r.int32(), 7);
    EXPECT_EQ(r.int32_or_unset(), std::nullopt);
    // The largest 32-bit integer stands for "unset".
    EXPECT_EQ(r.int32_or_unset(), std::nullopt);
    EXPECT_EQ(r.number_or_unset(), std::nullopt);
    // The largest double stands for "unset" in either spelling of its exponent; a real 0.0 is kept
    // as a value.
    EXPECT_EQ(r.number_or_unset(), std::nullopt);
    EXPECT_EQ(r.number_or_unset(), std::nullopt);
    EXPECT_EQ(r.number_or_unset(), 0.0);
    EXPECT_EQ(r.decimal(), std::nullopt);
    // For decimals both ends of the 64-bit range and the largest 32-bit integer count as unset, as
    // does an empty field.
    EXPECT_EQ(r.decimal(), std::nullopt);
    EXPECT_EQ(r.decimal(), std::nullopt);
    EXPECT_EQ(r.decimal(), std::nullopt);
    EXPECT_EQ(r.decimal(), 12.5);
    // Empty and "0" are false, "1" and "true" are true; the next test shows that other words are
    // refused.
    EXPECT_FALSE(r.boolean());
    EXPECT_TRUE(r.boolean());
    EXPECT_FALSE(r.boolean());
    EXPECT_TRUE(r.boolean());
    EXPECT_TRUE(std::isinf(r.number()));
    EXPECT_TRUE(r.at_end());
}

TEST(FieldReader, NonNumbersAndShortMessagesFail) {
    struct Case {
        std::string bytes;
        std::function<void(FieldReader&)> read;
    };
    // A number must use up its whole field, so "12a" and "1,5" fail instead of giving 12 and 1.
    // 99999999999 does not fit 32 bits, and the last two cases read past the end of the message.
    const Case cases[] = {
        {payload({"12a"}), [](FieldReader& r) { r.int32(); }},
        {payload({"abc"}), [](FieldReader& r) { r.number(); }},
        {payload({"1,5"}), [](FieldReader& r) { r.decimal(); }},
        {payload({"yes"}), [](FieldReader& r) { r.boolean(); }},
        {payload({"99999999999"}), [](FieldReader& r) { r.int32(); }},
        {payload({"1"}), [](FieldReader& r) { r.skip(2); }},
        {"", [](FieldReader& r) { r.raw(); }},
    };
    for (const auto& c : cases) {
        FieldReader r(c.bytes);
        EXPECT_THROW(c.read(r), DecodeFailure) << c.bytes;
    }
}

TEST(Codec, UnescapesTheUnicodeEscapesTwsWrites) {
    EXPECT_EQ(unescape_unicode("Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale"), "Société Générale");
    // A surrogate pair becomes one character: 0x10000 + 0x3D * 0x400 + 0x200 is U+1F600, four
    // bytes in UTF-8.
    EXPECT_EQ(unescape_unicode("\\ud83d\\ude00"), "\xF0\x9F\x98\x80");
    // Two hex digits are too few for an escape, so the text stays as it is, as does the lone
    // backslash at the end.
    EXPECT_EQ(unescape_unicode("plain \\u12 text \\"), "plain \\u12 text \\");
    // Half a pair has no character of its own and becomes U+FFFD; the x after it is kept.
    EXPECT_EQ(unescape_unicode("\\ud800x"), "\xEF\xBF\xBDx");
}

TEST(FrameDecoder, CutsFramesAcrossAndWithinReads) {
    std::string stream = encode_frame(payload({"9", "1", "5"})) + encode_frame(payload({"15", "1", "DU1"}));
    FrameDecoder d;
    std::vector<std::string> frames;
    for (char c : stream) {  // one byte at a time
        d.feed(&c, 1);
        // Takes frames until none is complete. An error would make `f` itself false; an empty
        // value inside it just means more bytes are needed.
        for (;;) {
            auto f = d.next();
            ASSERT_TRUE(f);
            if (!*f) break;
            frames.push_back(**f);
        }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], payload({"15", "1", "DU1"}));

    // Both frames arrive in one read, so the decoder must keep the second while it hands out the
    // first.
    FrameDecoder whole;
    whole.feed(stream.data(), stream.size());
    EXPECT_EQ(**whole.next(), payload({"9", "1", "5"}));
    EXPECT_EQ(**whole.next(), payload({"15", "1", "DU1"}));
    EXPECT_FALSE(*whole.next());
}

TEST(FrameDecoder, RefusesALengthOverTheLimit) {
    FrameDecoder d;
    // The length is four bytes, highest first: 0x40000000 is 1073741824.
    const char giant[] = {'\x40', '\x00', '\x00', '\x00', '1'};  // 1 GiB
    d.feed(giant, sizeof giant);
    // Refused with one body byte present: the length is checked before waiting for the rest, so a
    // bad header cannot make the buffer grow.
    auto f = d.next();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ErrorKind::Protocol);
    EXPECT_NE(f.error().text.find("16 MiB"), std::string::npos);
}

TEST(Wire, SplitsAddresses) {
    EXPECT_EQ(*split_address("127.0.0.1:4002"), (std::pair<std::string, std::uint16_t>{"127.0.0.1", 4002}));
    // The brackets keep the colons of an IPv6 address apart from the port's and are not part of
    // the host returned.
    EXPECT_EQ(*split_address("[::1]:7497"), (std::pair<std::string, std::uint16_t>{"::1", 7497}));
    // Host and port are both required, and the port must be a whole number from 1 to 65535: 0,
    // 70000 and 12x all fail.
    for (const char* bad : {"", "127.0.0.1", ":4002", "host:", "host:0", "host:70000", "host:12x", "[::1]4002"})
        EXPECT_FALSE(split_address(bad)) << bad;
}

}  // namespace
}  // namespace tessmoor::tws

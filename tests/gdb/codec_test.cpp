// SPDX-License-Identifier: Apache-2.0
// Packet framing, checksums, escapes, run-length decoding and the streaming
// decoder, fed whole and one byte at a time.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "host/gdb/codec.h"

namespace {

using velto::gdb::StreamDecoder;
using velto::gdb::WireEvent;
using Kind = WireEvent::Kind;

// Feeds hand-written wire bytes to the packet codec and compares the events and payloads that come
// out. One helper frames a body with its checksum, the other fills a decoder and then drains it.
// The table runs its cases twice under a 64-byte payload limit, whole and in single bytes, so
// chunking must not change the outcome. Later tests call the encoder, the body decoder and the hex
// helpers directly.
std::vector<WireEvent> DecodeAll(const std::string& wire, bool byteByByte) {
    // The table's boundary cases are built around this limit: a payload of 64 bytes passes, one of
    // 65 is malformed.
    StreamDecoder d(64);
    std::vector<WireEvent> out;
    if (byteByByte) {
        for (char c : wire)
            d.Feed(std::string_view(&c, 1));
    } else {
        d.Feed(wire);
    }
    // Draining starts after the whole input is in, so the decoder has to queue events in order,
    // five of them in the acks case.
    while (auto e = d.Next())
        out.push_back(*e);
    return out;
}

struct DecodeCase {
    const char* name;
    std::string wire;
    std::vector<std::pair<Kind, std::string>> events;  // payload checked for packets only
};

// A packet as it is on the wire, with its correct checksum.
std::string Wire(const std::string& body, char start = '$') {
    // The sum covers the body as given, without the start byte or '#'. Nothing is escaped here, so
    // special bytes must come in already escaped.
    uint8_t sum = velto::gdb::Checksum(body);
    return start + body + "#" + velto::HexBytes(std::span(&sum, 1));
}

TEST(Codec, DecoderTable) {
    const std::string big(65, 'a');
    const std::string hashes64(64, '#');
    std::string escaped64;
    // 0x03 ^ 0x20 is 0x23, so each pair decodes to '#'. The 128 wire bytes make a 64-byte payload,
    // which passes because the limit counts decoded bytes.
    for (int i = 0; i < 64; ++i)
        escaped64 += "}\x03";
    // A run is a byte, '*' and a count character whose code minus 29 is the number of extra
    // copies. A space is 32, so "0* " is one zero plus three. '\\' is 92 and gives 1 + 63 = 64,
    // while ']' gives 65, past the limit. 0x1d is 29, no copies at all, and is refused.
    const DecodeCase cases[] = {
        {"plain", "$OK#9a", {{Kind::kPacket, "OK"}}},
        {"empty payload", "$#00", {{Kind::kPacket, ""}}},
        {"uppercase checksum digits", "$m0,4#FD", {{Kind::kPacket, "m0,4"}}},
        {"bad checksum", "$OK#9b", {{Kind::kBadChecksum, ""}}},
        {"checksum not hex", "$OK#zz", {{Kind::kMalformed, ""}}},
        {"acks, nak and interrupt between packets",
         "+-\x03$OK#9a+",
         {{Kind::kAck, ""},
          {Kind::kNak, ""},
          {Kind::kInterrupt, ""},
          {Kind::kPacket, "OK"},
          {Kind::kAck, ""}}},
        {"noise outside packets is skipped", "xyz\r\n$OK#9a", {{Kind::kPacket, "OK"}}},
        {"run length: 0* is four zeros", Wire("0* "), {{Kind::kPacket, "0000"}}},
        {"run length up to the limit", Wire("x*\\"), {{Kind::kPacket, std::string(64, 'x')}}},
        {"run length one past the limit",
         Wire("x*]") + "$OK#9a",
         {{Kind::kMalformed, ""}, {Kind::kPacket, "OK"}}},
        {"runs far past the limit from a short packet",
         Wire("x*~x*~x*~") + "$OK#9a",
         {{Kind::kMalformed, ""}, {Kind::kPacket, "OK"}}},
        {"run length after a run", Wire("ab* c"), {{Kind::kPacket, "abbbbc"}}},
        {"run length without a byte before", Wire("* "), {{Kind::kMalformed, ""}}},
        {"run length count too small", Wire("a*\x1d"), {{Kind::kMalformed, ""}}},
        {"run length count missing", Wire("a*"), {{Kind::kMalformed, ""}}},
        {"escapes", Wire("}\x03}\x04}]}\x0a"), {{Kind::kPacket, "#$}*"}}},
        {"escaped star is not a run", Wire("a}\x0a"), {{Kind::kPacket, "a*"}}},
        {"escape at the end", Wire("a}"), {{Kind::kMalformed, ""}}},
        {"dollar inside restarts", "$O$OK#9a", {{Kind::kMalformed, ""}, {Kind::kPacket, "OK"}}},
        {"notification", Wire("Stop:T05", '%'), {{Kind::kNotification, "Stop:T05"}}},
        {"over the size limit",
         Wire(big) + "$OK#9a",
         {{Kind::kMalformed, ""}, {Kind::kPacket, "OK"}}},
        {"far over the size limit on the wire",
         Wire(std::string(1000, 'a')) + "$OK#9a",
         {{Kind::kMalformed, ""}, {Kind::kPacket, "OK"}}},
        {"every byte escaped, up to the limit", Wire(escaped64), {{Kind::kPacket, hashes64}}},
    };
    for (const auto& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : ""));
            auto events = DecodeAll(c.wire, byteByByte);
            // Stops the test on a mismatch, so the loop below cannot index past the shorter list.
            ASSERT_EQ(events.size(), c.events.size());
            for (std::size_t i = 0; i < events.size(); ++i) {
                EXPECT_EQ(events[i].kind, c.events[i].first);
                if (c.events[i].first == Kind::kPacket ||
                    c.events[i].first == Kind::kNotification) {
                    EXPECT_EQ(events[i].payload, c.events[i].second);
                }
            }
        }
    }
}

TEST(Codec, EncodeEscapesAndRoundTripsEveryByte) {
    EXPECT_EQ(velto::gdb::EncodePacket("OK"), "$OK#9a");
    // The expected literal is split because a hex escape takes in as many hex digits as follow it,
    // and 'b' is one.
    EXPECT_EQ(velto::gdb::EncodePacket("a#b"), Wire("a}\x03"
                                                    "b"));
    EXPECT_EQ(velto::gdb::EncodePacket("$}*"), Wire("}\x04}]}\x0a"));
    std::string all;
    // The counter is an int since an 8-bit one would wrap before reaching 256. The payload
    // includes the zero byte, so lengths cannot come from a terminator.
    for (int i = 0; i < 256; ++i)
        all.push_back(char(i));
    StreamDecoder d;
    d.Feed(velto::gdb::EncodePacket(all));
    auto e = d.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::kPacket);
    EXPECT_EQ(e->payload, all);
    EXPECT_FALSE(d.InPacket());
}

// '~' is 126, so the run is 1 + 97 = 98 bytes, more than the table's decoder would let through.
// The next code, 0x7f, is refused.
TEST(Codec, DecodeBodyExpandsTheLongestRun) {
    EXPECT_EQ(velto::gdb::DecodeBody("x*~"), std::string(98, 'x'));
    EXPECT_FALSE(velto::gdb::DecodeBody("x*\x7f"));
}

TEST(Codec, DecoderKeepsHalfAPacketAcrossChunks) {
    StreamDecoder d;
    d.Feed("$O");
    EXPECT_FALSE(d.HasEvent());
    EXPECT_TRUE(d.InPacket());
    d.Feed("K#9");
    // One checksum digit is not enough to judge the packet; the event appears with the second.
    EXPECT_FALSE(d.HasEvent());
    d.Feed("a");
    auto e = d.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload, "OK");
}

TEST(Codec, HexHelpers) {
    const uint8_t bytes[] = {0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(velto::HexBytes(bytes), "007fabff");
    EXPECT_EQ(velto::gdb::FromHex("007FABff"), (std::vector<uint8_t>{0x00, 0x7f, 0xab, 0xff}));
    // An odd number of digits fails, as does a character that is not hex.
    EXPECT_FALSE(velto::gdb::FromHex("abc"));
    EXPECT_FALSE(velto::gdb::FromHex("zz"));
    EXPECT_EQ(velto::gdb::HexU32(0), "0");
    EXPECT_EQ(velto::gdb::HexU32(0xDEADBEEF), "deadbeef");
    EXPECT_EQ(velto::gdb::ParseHexU32("ffffffff"), 0xFFFFFFFFu);
    // Nine digits need 33 bits; the value is refused, not cut to 32.
    EXPECT_FALSE(velto::gdb::ParseHexU32("100000000"));
    EXPECT_FALSE(velto::gdb::ParseHexU32(""));
    EXPECT_FALSE(velto::gdb::ParseHexU32("12g"));
    EXPECT_EQ(velto::gdb::ErrorReplyCode("E14"), 0x14);
    // The textual form of an error has no number and yields 0, which differs from the empty result
    // for a reply that is no error.
    EXPECT_EQ(velto::gdb::ErrorReplyCode("E.no such thing"), 0);
    EXPECT_FALSE(velto::gdb::ErrorReplyCode("e14"));
    EXPECT_FALSE(velto::gdb::ErrorReplyCode("E1"));
    EXPECT_FALSE(velto::gdb::ErrorReplyCode("ee14"));

    using Range = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(velto::gdb::ParseAddressLength("20000000,4"), (Range{0x20000000, 4}));
    for (const char* bad : {"20000000", "20000000,", ",4", "1,2,3", "100000000,4"}) {
        EXPECT_FALSE(velto::gdb::ParseAddressLength(bad)) << bad;
    }
    // Words go out in target byte order, lowest byte first: 0x1a4 becomes a4010000. One unknown
    // word turns the whole answer into x's, as the next case shows.
    const std::optional<uint32_t> known[] = {0x12345678, 0x1a4};
    EXPECT_EQ(velto::gdb::WordsHex(known), "78563412a4010000");
    const std::optional<uint32_t> half[] = {0x12345678, std::nullopt};
    EXPECT_EQ(velto::gdb::WordsHex(half), std::string(16, 'x'));
    // 'm' promises more data and 'l' marks the last part. Offset 2 with length 4 ends exactly at
    // the end of the six bytes, so it is already 'l'.
    EXPECT_EQ(velto::gdb::XferPart("abcdef", 0, 4), "mabcd");
    EXPECT_EQ(velto::gdb::XferPart("abcdef", 4, 4), "lef");
    EXPECT_EQ(velto::gdb::XferPart("abcdef", 2, 4), "lcdef");
    EXPECT_EQ(velto::gdb::XferPart("abcdef", 6, 4), "l");
}

}  // namespace

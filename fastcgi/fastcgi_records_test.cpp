/*
 * Tests the record layer from both ends: bytes fed to the reader, the pair decoder and
 * plain_request, and bytes given by the builders. Input records come mostly from the support
 * helpers, so that a mistake shared by builder and reader would still show. read_all drives a
 * RecordReader as a connection would and also reads back what OutgoingRecords produced. Streams
 * are replayed in pieces of several sizes, because the result must not depend on where a read
 * ends.
 */
#include "fastcgi/fastcgi_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fastcgi_client.hpp"

namespace dossierxml::fastcgi {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Records as a web server writes them, built apart from the program's own builders.
using testing::fastcgi_long_length;
using testing::fastcgi_record;

// Owns a copy of the content, since a Record's view ends at the reader's next room() call.
struct Seen {
    int type;
    int id;
    std::string content;
    bool operator==(const Seen&) const = default;
};

// Feeds `bytes` to a reader in pieces of `step` bytes and collects every record it gives.
std::vector<Seen> read_all(const std::string& bytes, std::size_t step) {
    RecordReader reader;
    std::vector<Seen> seen;
    std::size_t at = 0;
    for (;;) {
        // Drained before every room() call, as the reader requires: room() may move the bytes that
        // earlier contents point to.
        while (const auto record = reader.next())
            seen.push_back({record->type, record->request_id, std::string(record->content)});
        // Tested after the drain, so records completed by the last piece are still collected.
        if (at == bytes.size())
            break;
        const std::span<char> room = reader.room();
        EXPECT_FALSE(room.empty());
        // Never more than the room offered: a large step is cut to what the buffer can take, and
        // the rest goes in on a later turn.
        const std::size_t n = std::min({step, room.size(), bytes.size() - at});
        std::copy_n(bytes.data() + at, n, room.data());
        reader.received(n);
        at += n;
    }
    // A record cut short at the end of the input would leave its bytes held here.
    EXPECT_TRUE(reader.empty()) << "bytes left after the last whole record";
    return seen;
}

TEST(FastcgiRecordReader, GivesTheSameRecordsHoweverTheBytesAreSplit) {
    const std::string longest(kMaxContent, 'x');
    // The explicit length 8 keeps the zero bytes, at which a plain literal would stop. The id
    // 0x1234 has two different bytes, so swapping them would show, and the longest content with
    // 255 bytes of padding makes a record of exactly kMaxRecord.
    const std::string bytes = fastcgi_record(1, 1, std::string("\0\1\1\0\0\0\0\0", 8)) +
                              fastcgi_record(4, 1, "\001\001AB", 4) + fastcgi_record(4, 1, "") +
                              fastcgi_record(5, 0x1234, longest, 255) + fastcgi_record(5, 1, "");
    const std::vector<Seen> expected = {{1, 1, std::string("\0\1\1\0\0\0\0\0", 8)},
                                        {4, 1, "\001\001AB"},
                                        {4, 1, ""},
                                        {5, 0x1234, longest},
                                        {5, 1, ""}};
    // Steps of 7, 8 and 9 fall just short of, on and just past the 8-byte header; a step of 1 cuts
    // at every possible place.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                   std::size_t{65536}, bytes.size()}) {
        EXPECT_EQ(read_all(bytes, step), expected) << "pieces of " << step;
    }
}

TEST(FastcgiRecordReader, KeepsWorkingOverManyGreatestRecords) {
    // More than the buffer holds many times over: the reader must move the record begun to the
    // front without ever running out of room.
    std::string bytes;
    std::vector<Seen> expected;
    // Each record is 2 bytes shorter than the one before, one of content and one of padding, from
    // 65798 down to 65776. Its own letter and length make a wrongly moved record visible.
    for (int i = 0; i < 12; ++i) {
        const std::string content(kMaxContent - static_cast<std::size_t>(i),
                                  static_cast<char>('a' + i));
        bytes += fastcgi_record(5, 1, content, 255 - static_cast<std::size_t>(i));
        expected.push_back({5, 1, content});
    }
    // The second step, 65836 bytes, is longer than any record here, so one read can end a record
    // and begin another; the first always needs more than one read for a record.
    for (const std::size_t step : {std::size_t{50000}, std::size_t{65536 + 300}})
        EXPECT_EQ(read_all(bytes, step), expected) << "pieces of " << step;
}

TEST(FastcgiRecordReader, RefusesAnotherVersion) {
    for (const std::uint8_t version : {0, 2, 0x7f, 0xff}) {
        RecordReader reader;
        const std::string bytes = fastcgi_record(1, 1, "12345678", 0, version);
        std::copy(bytes.begin(), bytes.end(), reader.room().data());
        // The whole record is present, so only its version can be the reason for the refusal.
        reader.received(bytes.size());
        EXPECT_THROW(reader.next(), ProtocolError) << int{version};
    }
}

TEST(FastcgiRecordReader, WaitsForTheWholeRecordIncludingItsPadding) {
    RecordReader reader;
    const std::string bytes = fastcgi_record(6, 3, "abc", 5);
    // The record takes 8 + 3 + 5 = 16 bytes and 15 are given: the content is complete, and only
    // the last byte of padding is missing.
    std::copy(bytes.begin(), bytes.end() - 1, reader.room().data());
    reader.received(bytes.size() - 1);
    EXPECT_FALSE(reader.next());
    // Nothing has been consumed, so the new room starts right behind the 15 bytes held.
    reader.room()[0] = bytes.back();
    reader.received(1);
    const auto record = reader.next();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->content, "abc");
    EXPECT_TRUE(reader.empty());
}

// Malformed means a ProtocolError that is not the derived ParamsTooLarge.
enum class Outcome { Pairs, TooLarge, Malformed };

// `pairs` is compared only when the outcome is Pairs; the refused cases leave it empty.
struct PairCase {
    const char* what;
    std::string stream;
    std::size_t limit;
    Outcome outcome;
    Pairs pairs;
};

TEST(FastcgiPairDecoder, DecodesOrRefusesEveryStream) {
    const std::string name200(200, 'n'), value300(300, 'v');
    // Some streams use octal escapes because a hex escape would swallow the letters after it:
    // \x01AB is one number, \001AB is a byte and two letters. The s suffix keeps zero bytes in the
    // literals that have them. The limits sit close to the edge where it matters: 5 bytes pass a
    // limit of 5, and 6 bytes do not. The lengths near 2^31 would overflow a 32-bit sum if they
    // were added before being compared.
    const std::vector<PairCase> cases = {
        {"1-byte lengths",
         "\x04\x01PATHx\x01\x00Q"s,
         100,
         Outcome::Pairs,
         {{"PATH", "x"}, {"Q", ""}}},
        {"4-byte lengths",
         fastcgi_long_length(200) + fastcgi_long_length(300) + name200 + value300,
         1000,
         Outcome::Pairs,
         {{name200, value300}}},
        {"4-byte form of a short length",
         fastcgi_long_length(1) + "\001AB",
         100,
         Outcome::Pairs,
         {{"A", "B"}}},
        {"empty stream", "", 0, Outcome::Pairs, {}},
        {"exactly the limit", "\001\002ABC", 5, Outcome::Pairs, {{"A", "BC"}}},
        {"one byte past the limit", "\001\003ABCD", 5, Outcome::TooLarge, {}},
        {"name and value lengths past INT_MAX together",
         fastcgi_long_length(0x7ffffffe) + "\x01",
         1 << 20,
         Outcome::TooLarge,
         {}},
        {"two halves of 2^31",
         fastcgi_long_length(0x40000000) + fastcgi_long_length(0x40000000),
         1 << 20,
         Outcome::TooLarge,
         {}},
        {"greatest lengths",
         fastcgi_long_length(0x7fffffff) + fastcgi_long_length(0x7fffffff),
         1 << 20,
         Outcome::TooLarge,
         {}},
        {"a value announced past the limit",
         "\x01" + fastcgi_long_length(1 << 20) + "A",
         1 << 20,
         Outcome::TooLarge,
         {}},
        {"lengths past the end of the stream", "\x04\x09PATHshort", 100, Outcome::Malformed, {}},
        {"stream cut inside a 4-byte length",
         "\001\001AB"
         "\x80\x00"s,
         100,
         Outcome::Malformed,
         {}},
        {"stream cut after the name length", "\x05", 100, Outcome::Malformed, {}},
    };
    for (const PairCase& c : cases) {
        // The last step hands over the stream in one piece, and the + 1 keeps it above zero for
        // the empty stream, which would otherwise never advance.
        for (const std::size_t step : {std::size_t{1}, std::size_t{3}, c.stream.size() + 1}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
            PairDecoder decoder(c.limit);
            // Decoding and finishing are one action, because a refusal may come from either: too
            // large from add(), cut short from finish().
            const auto run = [&] {
                for (std::size_t at = 0; at < c.stream.size(); at += step)
                    decoder.add(std::string_view(c.stream).substr(at, step));
                return decoder.finish();
            };
            switch (c.outcome) {
                case Outcome::TooLarge:
                    EXPECT_THROW(run(), ParamsTooLarge);
                    break;
                case Outcome::Malformed:
                    // EXPECT_THROW with ProtocolError would also accept ParamsTooLarge, so the two
                    // are told apart by the order of the catches, derived class first.
                    try {
                        run();
                        ADD_FAILURE() << "accepted";
                    } catch (const ParamsTooLarge&) {
                        ADD_FAILURE() << "refused as too large";
                    } catch (const ProtocolError&) {
                    }
                    break;
                case Outcome::Pairs: {
                    const ParamList list = run();
                    Pairs got;
                    for (std::size_t i = 0; i < list.size(); ++i)
                        got.emplace_back(list[i].first, list[i].second);
                    EXPECT_EQ(got, c.pairs);
                    // The count includes the length bytes, so an accepted stream is kept to its
                    // last byte.
                    EXPECT_EQ(list.byte_count(), c.stream.size());
                    break;
                }
            }
        }
    }
}

TEST(FastcgiPairDecoder, RefusesAnAnnouncedLengthBeforeItsBytesArrive) {
    // Only the 8 length bytes ever come: the decoder must not wait for (or make room for) more.
    for (const auto& [name, value] : {std::pair<std::uint32_t, std::uint32_t>{0x7ffffffe, 1},
                                      {0x40000000, 0x40000000},
                                      {1 << 20, 0}}) {
        // The third pair announces a name exactly as long as the limit. It is refused as well,
        // since the 8 length bytes have already used part of that limit.
        PairDecoder decoder(1 << 20);
        EXPECT_THROW(decoder.add(fastcgi_long_length(name) + fastcgi_long_length(value)),
                     ParamsTooLarge)
            << name << " + " << value;
    }
}

// The limit bounds the memory of the parameters, not only their count of bytes, however the
// pieces come: a string's own growth would double past it.
TEST(FastcgiPairDecoder, ItsMemoryStaysWithinTheLimit) {
    // The pair takes 1 + 4 length bytes, 6 of name and 900 of value: 911 bytes, under the limit of
    // 1000 but close enough for doubling to pass it.
    const std::string pairs = encode_pairs({{"HTTP_X", std::string(900, 'x')}});
    // With pieces of 600, the second one finds 600 bytes held, and doubling would ask for 1200.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{600}}) {
        PairDecoder decoder(1000);
        for (std::size_t at = 0; at < pairs.size(); at += piece) {
            decoder.add(std::string_view(pairs).substr(at, piece));
            EXPECT_LE(decoder.held(), 1000u) << "in pieces of " << piece << ", at " << at;
        }
        EXPECT_EQ(decoder.finish().get("HTTP_X").size(), 900u);
    }
}

// The first two contents announce more than they hold, which the decoder itself reports as too
// large and decode_pairs must rename. The third stops inside a 4-byte length and is refused only
// when the stream ends.
TEST(FastcgiPairDecoder, PairsPastTheirRecordAreMalformedNotTooLarge) {
    for (const std::string& content :
         {std::string("\005\001AB"), fastcgi_long_length(0x7ffffffe) + "\x01",
          std::string("\x80")}) {
        try {
            decode_pairs(content);
            ADD_FAILURE() << "accepted";
        } catch (const ParamsTooLarge&) {
            ADD_FAILURE() << "reported as too large";
        } catch (const ProtocolError&) {
        }
    }
}

TEST(FastcgiParamList, FindsTheFirstPairOfAName) {
    const ParamList list = decode_pairs(
        encode_pairs({{"PATH_INFO", "/listar"}, {"QUERY_STRING", ""}, {"PATH_INFO", "/other"}}));
    EXPECT_EQ(list.find("PATH_INFO"), "/listar");
    // A pair with an empty value is found, unlike a missing name. get() gives empty text for both,
    // so only find() can tell them apart.
    EXPECT_EQ(list.find("QUERY_STRING"), "");
    EXPECT_EQ(list.find("path_info"), std::nullopt);
    EXPECT_EQ(list.get("REMOTE_USER"), "");
}

TEST(FastcgiPairs, EncodeAndDecodeEveryLengthForm) {
    // 127 is the last length written in one byte and 128 the first written in four.
    for (const std::size_t length : {0, 1, 127, 128, 255, 65535, 70000}) {
        const Pairs pairs = {{std::string(length, 'n'), std::string(length, 'v')}, {"k", "w"}};
        const std::string bytes = encode_pairs(pairs);
        // The second pair always takes 4 bytes: two lengths, k and w. At length 128 the total is
        // 256 + 8 + 4 = 268.
        EXPECT_EQ(bytes.size(), 2 * length + (length < 128 ? 2 : 8) + 4) << length;
        const ParamList list = decode_pairs(bytes);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].first.size(), length);
        EXPECT_EQ(list[1].second, "w");
    }
}

TEST(FastcgiRecordBuilders, WriteTheProtocolsBytes) {
    // The id and the application status have a different value in each byte, so any wrong order
    // shows. The body of 8 bytes needs no padding.
    EXPECT_EQ(end_request_record(0x0102, 0x0a0b0c0d, ProtocolStatus::CantMpxConn),
              std::string("\001\003\001\002\000\010\000\000\x0a\x0b\x0c\x0d\x01\x00\x00\x00", 16));
    // Octal 013 is type 11 and 0xc8 is 200; the request id is 0 because the answer concerns the
    // connection.
    EXPECT_EQ(unknown_type_record(200),
              std::string("\001\013\000\000\000\010\000\000\xc8\x00\x00\x00\x00\x00\x00\x00", 16));
    EXPECT_EQ(build_record(RecordType::Stdout, 1, "abc"),
              std::string("\001\006\000\001\000\003\005\000abc\0\0\0\0\0", 16));
    const std::string values = get_values_result_record({{"FCGI_MPXS_CONNS", "0"}});
    // The content is two length bytes, 15 of name and 1 of value: 18, or 0x12, followed by 6 bytes
    // of padding up to 24.
    EXPECT_EQ(values.substr(0, 8), std::string("\x01\x0a\x00\x00\x00\x12\x06\x00", 8));
    EXPECT_EQ(values.substr(8, 18), std::string("\017\001FCGI_MPXS_CONNS0"));
    EXPECT_EQ(values.size() % 8, 0u);
}

TEST(FastcgiOutgoingRecords, CarryAStreamWithoutCopyingIt) {
    // 65528 is the most one stream record carries, so 65529 is the smallest size that needs a
    // second one. Size 0 must add no record at all, because an empty record would end the stream
    // early.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{65528}, std::size_t{65529},
          std::size_t{200000}, std::size_t{15u << 20}}) {
        std::string body(size, '\0');
        // A changing pattern, so that pieces lost or put in the wrong order alter the result.
        for (std::size_t i = 0; i < size; ++i)
            body[i] = static_cast<char>(i * 7);
        // Declared after body, whose bytes it points into and which must stay unchanged until the
        // pieces have been read.
        OutgoingRecords out;
        out.add_stream(RecordType::Stdout, 9, "Status: 200 OK\r\n\r\n");
        out.add_stream(RecordType::Stdout, 9, body);
        out.end_stream(RecordType::Stdout, 9);
        out.add_record(end_request_record(9, 0, ProtocolStatus::RequestComplete));

        std::string wire;
        std::size_t body_pieces = 0;
        for (const std::string_view piece : out.pieces()) {
            wire += piece;
            // Only pieces lying inside body's own memory are counted; headers, padding and the
            // status line lie elsewhere.
            if (piece.data() >= body.data() && piece.data() < body.data() + body.size())
                ++body_pieces;
        }
        EXPECT_EQ(wire.size(), out.byte_count());
        EXPECT_EQ(wire.size() % 8, 0u) << size;
        // The division rounds up: 65529 gives 131056 / 65528 = 2 pieces, and 0 gives none.
        EXPECT_EQ(body_pieces, (size + 65527) / 65528) << "the body is pointed at, not copied";
        std::string stdout_bytes;
        int ends = 0;
        // The output goes back through the reader, which checks the headers and padding against
        // the content. Type 6 is Stdout and 3 is EndRequest; the empty Stdout record adds nothing
        // to the text.
        for (const Seen& record : read_all(wire, 1 << 20)) {
            EXPECT_EQ(record.id, 9);
            if (record.type == 6)
                stdout_bytes += record.content;
            ends += record.type == 3;
        }
        // Compared inside EXPECT_TRUE so that a failure prints the size and not a body of up to 15
        // MiB.
        EXPECT_TRUE(stdout_bytes == "Status: 200 OK\r\n\r\n" + body) << size;
        EXPECT_EQ(ends, 1);
    }
}

}  // namespace
}  // namespace dossierxml::fastcgi

namespace dossierxml::fastcgi {
namespace {

// A whole plain request is found with its exact length, whatever follows it; anything less or
// anything else is left to the full reader.
TEST(FastcgiPlainRequest, FindsAWholeRequestAndNothingElse) {
    // The body holds role 1 in its first two bytes and the keep-connection flag in the third.
    const std::string begin_keep = fastcgi_record(1, 1, "\x00\x01\x01\x00\x00\x00\x00\x00"s);
    const std::string params =
        fastcgi_record(4, 1, "\x09\x07PATH_INFO/listar"s, 3) + fastcgi_record(4, 1, "");
    const std::string body = fastcgi_record(5, 1, "ignored") + fastcgi_record(5, 1, "");
    const std::string whole = begin_keep + params + body;
    // The record added behind the request must not be counted in the length found.
    const auto found = plain_request(whole + fastcgi_record(9, 0, "next"), 1024);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->length, whole.size());
    EXPECT_EQ(found->id, 1);
    EXPECT_TRUE(found->keep_connection);
    EXPECT_EQ(found->params.get("PATH_INFO"), "/listar");

    // Each entry departs from the accepted request in one respect, so a wrongly accepted one
    // points to the check that failed.
    const struct {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"one byte short", whole.substr(0, whole.size() - 1)},
        {"a management record first", fastcgi_record(9, 0, "") + whole},
        {"another role", fastcgi_record(1, 1, "\x00\x02\x01\x00\x00\x00\x00\x00"s) + params + body},
        {"a record of another request inside",
         begin_keep + fastcgi_record(4, 2, "") + params + body},
        {"parameters past the limit", fastcgi_record(1, 1, "\x00\x01\x00\x00\x00\x00\x00\x00"s) +
                                          fastcgi_record(4, 1, std::string(40, 'x')) +
                                          fastcgi_record(4, 1, "") + body},
        {"a body before the end of the parameters",
         begin_keep + fastcgi_record(5, 1, "") + params + body},
        {"another version",
         fastcgi_record(1, 1, "\x00\x01\x01\x00\x00\x00\x00\x00"s, 0, 2) + params + body},
    };
    // The limit of 32 lets the ordinary parameters through (2 + 9 + 7 = 18 bytes) and stops only
    // the 40 bytes of x, so the other entries are not refused for their size.
    for (const auto& c : refused)
        EXPECT_FALSE(plain_request(c.bytes, 32)) << c.what;
}

}  // namespace
}  // namespace dossierxml::fastcgi

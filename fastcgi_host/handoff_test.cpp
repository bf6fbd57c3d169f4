#include "fastcgi_host/handoff.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace dossierxml {
namespace {

FastCgiRequest request_with(std::uint16_t id, bool keep, const std::string& pairs) {
    fastcgi::PairDecoder decoder(1024);
    decoder.add(pairs);
    return FastCgiRequest(id, keep, decoder.finish());
}

// Every kind of message reads back as it was sent, however the bytes are cut, and a frame whose
// length passes the limit or whose kind is unknown is refused before anything is held for it.
TEST(Handoff, EveryMessageReadsBackHoweverItIsCut) {
    const FastCgiRequest request = request_with(7, true, "\x09\x07PATH_INFO/listar");
    const std::string bytes = encode_serve(41, true, request) + encode_done({41, true, false}) +
                              encode_give_back({41, true, ""}) +
                              encode_connection(HandoffKind::AskBack, 9) +
                              encode_frame(HandoffKind::Stop, "");
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
        FrameReader reader(1024);
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            reader.add(std::string_view(bytes).substr(at, step));
            while (auto frame = reader.next())
                frames.push_back(std::move(*frame));
        }
        ASSERT_EQ(frames.size(), 5u) << step;
        const ServeOrder order = decode_serve(frames[0].body, 1024);
        EXPECT_EQ(order.connection, 41u);
        EXPECT_TRUE(order.with_descriptor);
        EXPECT_EQ(order.request.id(), 7);
        EXPECT_TRUE(order.request.keep_connection());
        EXPECT_EQ(order.request.param("PATH_INFO"), "/listar");
        const DoneReport done = decode_done(frames[1].body);
        EXPECT_TRUE(done.connection == 41 && done.keep && !done.retiring);
        const GiveBackNotice given_back = decode_give_back(frames[2].body);
        EXPECT_TRUE(given_back.connection == 41 && given_back.close && given_back.arrived.empty());
        EXPECT_EQ(decode_connection(frames[3].body), 9u);
        EXPECT_EQ(frames[4].kind, HandoffKind::Stop);
        EXPECT_TRUE(reader.empty());
    }

    // A connection a worker accepted itself goes back with what it read of it, NUL bytes and all.
    const std::string half_record("\x01\x01\0\x01\0\x08\0", 7);
    FrameReader reader(1024);
    reader.add(encode_give_back({0, false, half_record}));
    const GiveBackNotice own = decode_give_back(reader.next()->body);
    EXPECT_TRUE(own.connection == 0 && !own.close);
    EXPECT_EQ(own.arrived, half_record);

    FrameReader small(16);
    small.add(encode_serve(1, false, request));
    EXPECT_THROW(small.next(), HandoffError) << "past the limit";
    FrameReader unknown(16);
    unknown.add(std::string("\0\0\0\1\x63", 5));
    EXPECT_THROW(unknown.next(), HandoffError);
    EXPECT_THROW(decode_done("\0\0"), HandoffError);
    EXPECT_THROW(decode_serve(std::string("\0\0\0\1\1\0\1\1\x09", 9), 1024), HandoffError);
}

// A descriptor travels with its frame and arrives as a new descriptor of the same file; the end
// of the other side reads as the end.
TEST(Handoff, ADescriptorTravelsWithItsFrame) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd supervisor(ends[0]), worker(ends[1]);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);

    const FastCgiRequest request = request_with(1, false, "");
    send_frame(supervisor.get(), encode_serve(3, true, request), read_end.get(),
               std::chrono::seconds(1));
    FrameReader reader(1024);
    ReceivedDescriptors descriptors;
    ASSERT_TRUE(receive_some(worker.get(), reader, descriptors));
    ASSERT_EQ(descriptors.size(), 1u);
    const UniqueFd received = take_descriptor(descriptors);
    ASSERT_TRUE(received.valid());
    struct stat sent_stat {
    }, received_stat{};
    ASSERT_EQ(::fstat(read_end.get(), &sent_stat), 0);
    ASSERT_EQ(::fstat(received.get(), &received_stat), 0);
    EXPECT_EQ(sent_stat.st_ino, received_stat.st_ino);
    EXPECT_NE(received.get(), read_end.get());
    const auto frame = reader.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(decode_serve(frame->body, 1024).connection, 3u);

    supervisor.reset();
    EXPECT_FALSE(receive_some(worker.get(), reader, descriptors));
    EXPECT_THROW(take_descriptor(descriptors), HandoffError);
}

}  // namespace
}  // namespace dossierxml

#include "util/byte_buffer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "util/line_list.hpp"

namespace dossierxml {
namespace {

// A fresh empty folder, removed with what is left in it.
class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/dossierxml-spill-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempFolder() {
        for (const std::string& entry : entries())
            ::unlink((path_ + "/" + entry).c_str());
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(path_.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            ::closedir(dir);
        }
        return names;
    }

  private:
    std::string path_;
};

// Records written the listing's way: numbers, escaped and cleaned texts (whose writers reserve
// room and give back what they did not use), so that spills fall inside and between them.
void write_records(LineList& l, int count) {
    l.add("<Root>");
    for (int i = 1; i <= count; ++i) {
        l.numbered_start("Record", i);
        l.element("Codigo", std::int64_t{1000 + i});
        l.text_element("Carpeta", std::u16string(static_cast<std::size_t>(i % 37), u'x'));
        l.cleaned_element("Cliente", u"  P\u00E9rez & <Hijos> Ltda.  ");
        l.add("</Record>");
    }
    l.add("</Root>");
}

std::string every_byte(const ByteBuffer& buffer, std::size_t scratch_size) {
    std::string out;
    std::vector<char> scratch(scratch_size);
    buffer.each_piece(scratch, [&](std::string_view piece) { out.append(piece); });
    return out;
}

TEST(ByteBuffer, SpillingKeepsTheSameBytesInOrderWithinItsMemory) {
    LineList plain;
    write_records(plain, 20000);
    const std::string expected(plain.bytes());
    for (const std::size_t memory : {std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
        SCOPED_TRACE(memory);
        TempFolder folder;
        LineList l;
        l.spill_past(memory, folder.path());
        write_records(l, 20000);
        const ByteBuffer body = l.take();
        ASSERT_EQ(body.size(), expected.size());
        EXPECT_TRUE(body.spilled());
        EXPECT_LE(body.memory_part().size(), memory);
        EXPECT_EQ(body.spilled_part().size + body.memory_part().size(), expected.size());
        EXPECT_EQ(every_byte(body, 1000), expected);
        EXPECT_EQ(every_byte(body, 1 << 20), expected);
        // The file has no name: nothing in the folder while it is in use, nor after.
        EXPECT_TRUE(folder.entries().empty());
    }
}

TEST(ByteBuffer, AnAnswerWithinItsMemoryNeverMakesTheFile) {
    ByteBuffer buffer;
    buffer.spill_past(4096, "/nonexistent-folder");
    buffer.append(std::string(4096, 'a'));
    EXPECT_FALSE(buffer.spilled());
    EXPECT_EQ(buffer.view(), std::string(4096, 'a'));
    EXPECT_EQ(buffer.spilled_part().fd, -1);
}

TEST(ByteBuffer, AFolderItCannotWriteInFailsNamingIt) {
    TempFolder folder;
    const std::string file = folder.path() + "/a-file";
    ::close(::creat(file.c_str(), 0600));
    for (const std::string& where : {std::string("/nonexistent-folder"), file}) {
        ByteBuffer buffer;
        buffer.spill_past(4096, where);
        buffer.append(std::string(4000, 'a'));
        try {
            buffer.append(std::string(200, 'b'));
            ADD_FAILURE() << "no failure for " << where;
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"a-file"});
}

// A file that may not grow past 64 KiB plays the full disk, in a child process: the write that
// does not fit fails the answer, and the folder stays empty.
TEST(ByteBuffer, AFullDiskFailsTheWriteAndLeavesNothing) {
    TempFolder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ByteBuffer buffer;
        buffer.spill_past(4096, folder.path());
        try {
            for (int i = 0; i < 100; ++i)
                buffer.append(std::string(4096, 'z'));
        } catch (const std::system_error& e) {
            ::_exit(e.code().value() == EFBIG ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(folder.entries().empty());
}

}  // namespace
}  // namespace dossierxml

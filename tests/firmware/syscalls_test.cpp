// The C library hooks, built here under moved-aside names (fw_read for _read, and so on),
// and the heap's growth rule.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdint>

#include "sysmem.h"

extern "C" {
int _getpid(void);
int _kill(int pid, int sig);
int _read(int file, char* ptr, int len);
int _write(int file, char* ptr, int len);
int _close(int file);
int _fstat(int file, struct stat* st);
int _isatty(int file);
int _lseek(int file, int ptr, int dir);

// The layout symbols that _sbrk reads; the image's linker script gives their real values,
// which the image check verifies. _sbrk's rule itself is growHeap, tested below.
std::uint8_t fw_end;
std::uint8_t fw_estack;
std::uint8_t fw_Min_Stack_Size;
}

namespace {

TEST(LibraryHooks, ProcessAndFileHooksGiveTheirFixedAnswers)
{
    EXPECT_EQ(_getpid(), 1);
    errno = 0;
    EXPECT_EQ(_kill(1, 9), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_close(0), -1);
    struct stat st {};
    EXPECT_EQ(_fstat(1, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(_isatty(1), 1);
    EXPECT_EQ(_lseek(1, 10, 0), 0);
}

TEST(LibraryHooks, OutputIsDiscardedAndInputIsAtItsEnd)
{
    char text[] = "record";
    EXPECT_EQ(_write(1, text, 6), 6);
    char in[8] = "unread";
    EXPECT_EQ(_read(0, in, 8), 0);
    EXPECT_STREQ(in, "unread") << "nothing is claimed to have been read";
}

class HeapGrowth : public ::testing::Test {
protected:
    std::uint8_t ram[2048] = {};
    std::uint8_t* heapEnd = nullptr;
    std::uint8_t* start() { return ram + 16; }
    const std::uint8_t* limit() { return ram + 2048 - 1024; }  // the stack's reserve below the top
};

TEST_F(HeapGrowth, StartsAtTheHeapStartAndReturnsTheOldEnd)
{
    EXPECT_EQ(growHeap(heapEnd, 100, start(), limit()), start());
    EXPECT_EQ(growHeap(heapEnd, 8, start(), limit()), start() + 100);
    EXPECT_EQ(heapEnd, start() + 108);
}

TEST_F(HeapGrowth, GrowsExactlyUpToTheLimitAndNotOneByteMore)
{
    const std::ptrdiff_t room = limit() - start();
    EXPECT_EQ(growHeap(heapEnd, room, start(), limit()), start());
    EXPECT_EQ(heapEnd, limit());
    EXPECT_EQ(growHeap(heapEnd, 1, start(), limit()), nullptr);
    EXPECT_EQ(heapEnd, limit()) << "a refused growth leaves the end where it was";

    heapEnd = nullptr;
    EXPECT_EQ(growHeap(heapEnd, room + 1, start(), limit()), nullptr);
    EXPECT_EQ(heapEnd, start());
}

TEST_F(HeapGrowth, HugeRequestsCannotWrapPastTheLimit)
{
    EXPECT_EQ(growHeap(heapEnd, PTRDIFF_MAX, start(), limit()), nullptr);
    EXPECT_EQ(growHeap(heapEnd, -1, start(), limit()), nullptr) << "no shrinking below the start";
    ASSERT_NE(growHeap(heapEnd, 64, start(), limit()), nullptr);
    EXPECT_EQ(growHeap(heapEnd, -64, start(), limit()), start() + 64);
    EXPECT_EQ(heapEnd, start());
}

}  // namespace

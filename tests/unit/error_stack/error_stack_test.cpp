/*
 * Pushes, pops, prints and resets error codes and checks which ones remain, in what order, and a
 * few texts of the message table. The codes are held in state shared by the whole process, so the
 * fixture empties it on both sides of a test. Printing takes the newest code off, which is what
 * ends the loop that prints them all.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "onewire/wire.h"

namespace {

// Prints the whole stack the way main does and returns the text.
std::string print_all() {
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    while (error_pending()) error_print(stream);
    // Closing flushes the stream and settles buffer and size, so the copy has to come after it.
    // The buffer is then the caller's to free.
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// Prints without asking error_pending first, so it can show what an empty stack gives.
std::string print_one() {
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    error_print(stream);
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

class ErrorStack : public testing::Test {
protected:
    void SetUp() override { error_reset(); }
    void TearDown() override { error_reset(); }
};

TEST_F(ErrorStack, AFreshStackIsEmpty) {
    EXPECT_EQ(error_pending(), 0);
    EXPECT_EQ(error_pop(), 0);
    EXPECT_EQ(print_one(), "Error 0: No Error Was Set\r\n");
    EXPECT_EQ(error_pending(), 0);
}

TEST_F(ErrorStack, KeepsTheLastTenCodesNewestFirst) {
    // Twelve pushes into ten places: 11 and 12 push out 1 and 2, leaving 12 down to 3.
    for (int code = 1; code <= 12; ++code) error_push(code);
    EXPECT_EQ(print_all(),
              "Error 12: Block Transfer failed\r\n"
              "Error 11: Data Block Too Large\r\n"
              "Error 10: Read COM Failed\r\n"
              "Error 9: Write COM Failed\r\n"
              "Error 8: Open COM Failed\r\n"
              "Error 7: DS2480B: Bad Response\r\n"
              "Error 6: DS2480B: Wrong Baud\r\n"
              "Error 5: DS2480B Adapter Not Detected\r\n"
              "Error 4: Access Failed: Could not select device\r\n"
              "Error 3: Search ROM Error: Couldn't locate next device on 1-Wire\r\n");
    EXPECT_EQ(error_pending(), 0);
}

TEST_F(ErrorStack, PushAfterPopsContinuesWhereThePopsLeftOff) {
    error_push(1);
    error_push(2);
    error_push(3);
    EXPECT_EQ(error_pop(), 3);
    error_push(24);
    // Codes 1, 2 and 24 are held here, yet the result is 1: a yes or no, not a count.
    EXPECT_EQ(error_pending(), 1);
    EXPECT_EQ(print_all(),
              "Error 24: Failed to initialize system resource\r\n"
              "Error 2: 1-Wire Net Reset Failed\r\n"
              "Error 1: No Devices found on 1-Wire Network\r\n");
}

TEST_F(ErrorStack, ResetEmptiesTheRing) {
    error_push(8);
    error_push(23);
    error_reset();
    EXPECT_EQ(error_pending(), 0);
    error_push(5);
    EXPECT_EQ(print_all(), "Error 5: DS2480B Adapter Not Detected\r\n");
}

TEST_F(ErrorStack, TableKeepsItsOwnSpellings) {
    struct {
        int code;
        const char* text;
    } rows[] = {
        {23, "Failed to acquire a necessary system resource"},
        {32, "Address read back from scrachpad was incorrect"},
        {69, "There is not enough space availabe."},
        {74, "Tring to read a write only file."},
        {100, "Unrecoverable, catastrophic service failure occured."},
        {102, "Failed to match signature of user's service data."},
    };
    // The code is the index into the table, so a row inserted in the middle would shift the texts
    // after it.
    for (const auto& row : rows) EXPECT_STREQ(error_messages[row.code], row.text) << row.code;
}

}  // namespace

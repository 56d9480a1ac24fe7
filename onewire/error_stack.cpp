// The error stack: a ring of the last ten codes pushed, printed newest first.
#include "onewire/wire.h"

// Keeps error codes in a small ring that works as a stack and turns them into text. Pushing and
// popping move one shared top index in opposite directions, and a slot holding 0 means there is
// nothing there. The ring is common to all ports, so a code does not tell which port it came from.
// A code is the position of its message in this table: an entry added or removed in the middle
// would shift the text of the codes after it, and an entry short of the declared count would be a
// null pointer.
const char* const error_messages[ERROR_MESSAGE_COUNT] = {
    "No Error Was Set",
    "No Devices found on 1-Wire Network",
    "1-Wire Net Reset Failed",
    "Search ROM Error: Couldn't locate next device on 1-Wire",
    "Access Failed: Could not select device",
    "DS2480B Adapter Not Detected",
    "DS2480B: Wrong Baud",
    "DS2480B: Bad Response",
    "Open COM Failed",
    "Write COM Failed",
    "Read COM Failed",
    "Data Block Too Large",
    "Block Transfer failed",
    "Program Pulse Failed",
    "Program Byte Failed",
    "Write Byte Failed",
    "Read Byte Failed",
    "Write Verify Failed",
    "Read Verify Failed",
    "Write Scratchpad Failed",
    "Copy Scratchpad Failed",
    "Incorrect CRC Length",
    "CRC Failed",
    "Failed to acquire a necessary system resource",
    "Failed to initialize system resource",
    "Data too long to fit on specified device.",
    "Read exceeds memory bank end.",
    "Write exceeds memory bank end.",
    "Device select failed",
    "Read Scratch Pad verify failed.",
    "Copy scratchpad complete not found",
    "Erase scratchpad complete not found",
    "Address read back from scrachpad was incorrect",
    "Read page with extra-info not supported by this memory bank",
    "Read page packet with extra-info not supported by this memory bank",
    "Length of packet requested exceeds page size",
    "Invalid length in packet",
    "Program pulse required but not available",
    "Trying to access a read-only memory bank",
    "Current bank is not general purpose memory",
    "Read back from write compare is incorrect, page may be locked",
    "Invalid page number for this memory bank",
    "Read page with CRC not supported by this memory bank",
    "Read page with CRC and extra-info not supported by this memory bank",
    "Read back from write incorrect, could not lock page",
    "Read back from write incorrect, could not lock redirect byte",
    "The read of the status was not completed.",
    "Page redirection not supported by this memory bank",
    "Lock Page redirection not supported by this memory bank",
    "Read back byte on EPROM programming did not match.",
    "Can not write to a page that is locked.",
    "Can not lock a redirected page that has already been locked.",
    "Trying to redirect a locked redirected page.",
    "Trying to lock a page that is already locked.",
    "Trying to write to a memory bank that is write protected.",
    "Error due to not matching MAC.",
    "Memory Bank is write protected.",
    "Secret is write protected, can not Load First Secret.",
    "Error in Reading Scratchpad after Computing Next Secret.",
    "Load Error from Loading First Secret.",
    "Power delivery required but not available",
    "Not a valid file name.",
    "Unable to Create a Directory in this part.",
    "That file already exists.",
    "The directory is not empty.",
    "The wrong type of part for this operation.",
    "The max len for this file is too small.",
    "This is not a write once bank.",
    "The file can not be found.",
    "There is not enough space availabe.",
    "There is not a page to match that bit in the bitmap.",
    "There are no jobs for EPROM parts.",
    "Function not supported to modify attributes.",
    "Handle is not in use.",
    "Tring to read a write only file.",
    "There is no handle available for use.",
    "The directory provided is an invalid directory.",
    "Handle does not exist.",
    "Serial Number did not match with current job.",
    "Can not program EPROM because a non-EPROM part on the network.",
    "Write protect redirection byte is set.",
    "There is an inappropriate directory length.",
    "The file has already been terminated.",
    "Failed to read memory page of iButton part.",
    "Failed to match scratchpad of iButton part.",
    "Failed to erase scratchpad of iButton part.",
    "Failed to read scratchpad of iButton part.",
    "Failed to execute SHA function on SHA iButton.",
    "SHA iButton did not return a status completion byte.",
    "Write data page failed.",
    "Copy secret into secret memory pages failed.",
    "Bind unique secret to iButton failed.",
    "Could not install secret into user token.",
    "Transaction Incomplete: signature did not match.",
    "Transaction Incomplete: could not sign service data.",
    "User token did not provide a valid authentication response.",
    "Failed to answer a challenge on the user token.",
    "Failed to create a challenge on the coprocessor.",
    "Transaction Incomplete: service data was not valid.",
    "Transaction Incomplete: service data was not updated.",
    "Unrecoverable, catastrophic service failure occured.",
    "Load First Secret from scratchpad data failed.",
    "Failed to match signature of user's service data.",
};

namespace {

constexpr int ERROR_RING_SIZE = 10;

// Static storage starts zeroed, so the stack is empty even before the first error_reset.
int error_ring[ERROR_RING_SIZE];
int error_top;

}  // namespace

// The top moves before the write, so it rests on the newest code. From a fresh ring, ten pushes
// fill slots 1 to 9 and then 0; the eleventh lands in slot 1 and overwrites the oldest code
// without notice. The code must not be 0, which would read as an empty stack and hide the older
// codes beneath it.
void error_push(int code) {
    error_top = (error_top + 1) % ERROR_RING_SIZE;
    error_ring[error_top] = code;
}

// Returns 0 when the stack is empty. The top still steps back then, which does no harm: with every
// slot 0, it does not matter where the next push starts.
int error_pop() {
    int code = error_ring[error_top];
    // Cleared so that the slot reads as empty once the top comes round to it again.
    error_ring[error_top] = 0;
    // The ring size is added before the modulo because -1 % 10 is -1 in C++, an index before the
    // array; from slot 0 this gives 9.
    error_top = (error_top + ERROR_RING_SIZE - 1) % ERROR_RING_SIZE;
    return code;
}

// The top slot alone decides: pops clear from the newest code downwards, so a 0 there means that
// no older code is left.
int error_pending() { return error_ring[error_top] != 0 ? 1 : 0; }

// Takes the code off the stack, so each call prints the next older one, and a caller can repeat it
// while error_pending returns 1. On an empty stack it prints code 0 with the table's first
// message.
void error_print(FILE* stream) {
    int code = error_pop();
    // Only codes of the table are pushed; guard the index all the same.
    const char* text = code >= 0 && code < ERROR_MESSAGE_COUNT ? error_messages[code] : "Unknown Error";
    std::fprintf(stream, "Error %d: %s\r\n", code, text);
}

// Every slot is cleared, not just the top index set back: a code left in slot 9 would turn up
// again after a pop from slot 0.
void error_reset() {
    for (int& slot : error_ring) slot = 0;
    error_top = 0;
}

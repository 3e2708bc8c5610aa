#include "request.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

int word(const uint8_t* bytes)
{
    return (bytes[0] << 8) | bytes[1];
}

// Bytes of the PDU (function code onwards) that the function's fields take.
// Functions the bridge does not know need only their code: libmodbus
// answers them with an "illegal function" exception.
int pduLengthNeeded(const uint8_t* pdu, int available)
{
    switch (pdu[0]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return 5;  // code, address, quantity or value
    case MODBUS_FC_MASK_WRITE_REGISTER:
        return 7;  // code, address, and-mask, or-mask
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        // code, address, quantity, byte count, then the values
        if (available < 6)
            return 6;
        const int quantity = word(pdu + 3);
        const int valueBytes = pdu[0] == MODBUS_FC_WRITE_MULTIPLE_COILS ? (quantity + 7) / 8 : 2 * quantity;
        const int byteCount = pdu[5];
        // The values are taken by quantity, so a byte count short of it
        // leaves them outside the frame.
        if (byteCount < valueBytes)
            return available + 1;
        return 6 + byteCount;
    }
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
        // code, read address, read quantity, write address, write
        // quantity, byte count, then the values
        if (available < 10)
            return 10;
        const int byteCount = pdu[9];
        if (byteCount < 2 * word(pdu + 7))
            return available + 1;
        return 10 + byteCount;
    }
    default:
        return 1;
    }
}

}  // namespace

int frameLength(const uint8_t* bytes, int count)
{
    if (count < 6)
        return 0;
    // The length field counts the unit id and the PDU: at least a function
    // code, at most what the largest frame holds.
    const int following = word(bytes + 4);
    if (following < 2 || following > MODBUS_TCP_MAX_ADU_LENGTH - 6)
        return -1;
    const int length = 6 + following;
    return count >= length ? length : 0;
}

bool requestIsWhole(const uint8_t* frame, int length)
{
    if (length <= kMbapLength)
        return false;
    const int available = length - kMbapLength;
    return pduLengthNeeded(frame + kMbapLength, available) <= available;
}

int answerRequest(modbus_t* ctx, modbus_mapping_t* mapping, const uint8_t* frame, int length)
{
    if (!requestIsWhole(frame, length))
        return modbus_reply_exception(ctx, frame, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    return modbus_reply(ctx, frame, length, mapping);
}

ClientState serveReadable(int socket, ClientFrames& client, modbus_t* ctx, modbus_mapping_t* mapping)
{
    const ssize_t received = recv(socket, client.bytes + client.count,
                                  sizeof(client.bytes) - static_cast<size_t>(client.count), MSG_DONTWAIT);
    if (received == 0)
        return ClientState::Closed;
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ClientState::Open : ClientState::Closed;
    client.count += static_cast<int>(received);
    client.lastByteAt = std::chrono::steady_clock::now();

    int length;
    while ((length = frameLength(client.bytes, client.count)) != 0) {
        // Past a header like that the stream has no frame boundaries left.
        if (length < 0)
            return ClientState::Closed;
        modbus_set_socket(ctx, socket);
        // A client that does not take its answers fills the socket's send
        // buffer; the send then fails instead of holding the loop.
        if (answerRequest(ctx, mapping, client.bytes, length) == -1)
            return ClientState::Closed;
        client.count -= length;
        std::memmove(client.bytes, client.bytes + length, static_cast<size_t>(client.count));
    }
    return ClientState::Open;
}

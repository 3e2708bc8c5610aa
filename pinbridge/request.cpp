#include "request.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "refresh.h"

namespace {

int word(const uint8_t* bytes)
{
    return (bytes[0] << 8) | bytes[1];
}

bool within(int quantity, int most)
{
    return quantity >= 1 && quantity <= most;
}

// The exception for a request that libmodbus's reply must not see, or 0.
// The reply takes each field where its function puts it, whatever the
// frame's length; and it answers a quantity out of range or an unknown
// function only after pausing for the response time-out and flushing what
// the client still has queued, which would hold every client and cut the
// stream of this one. Those are answered here at once instead. pdu holds
// available bytes, the function code first.
int exceptionFor(const uint8_t* pdu, int available)
{
    constexpr int kValue = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    switch (pdu[0]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
        // code, address, quantity
        return available >= 5 && within(word(pdu + 3), MODBUS_MAX_READ_BITS) ? 0 : kValue;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
        return available >= 5 && within(word(pdu + 3), MODBUS_MAX_READ_REGISTERS) ? 0 : kValue;
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        // code, address, value
        return available >= 5 ? 0 : kValue;
    case MODBUS_FC_MASK_WRITE_REGISTER:
        // code, address, and-mask, or-mask
        return available >= 7 ? 0 : kValue;
    case MODBUS_FC_WRITE_MULTIPLE_COILS: {
        // code, address, quantity, byte count, then the values
        if (available < 6)
            return kValue;
        const int quantity = word(pdu + 3);
        const int byteCount = pdu[5];
        if (!within(quantity, MODBUS_MAX_WRITE_BITS) || byteCount != (quantity + 7) / 8)
            return kValue;
        return available >= 6 + byteCount ? 0 : kValue;
    }
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        if (available < 6)
            return kValue;
        const int quantity = word(pdu + 3);
        const int byteCount = pdu[5];
        if (!within(quantity, MODBUS_MAX_WRITE_REGISTERS) || byteCount != 2 * quantity)
            return kValue;
        return available >= 6 + byteCount ? 0 : kValue;
    }
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
        // code, read address, read quantity, write address, write
        // quantity, byte count, then the values
        if (available < 10)
            return kValue;
        const int writeQuantity = word(pdu + 7);
        const int byteCount = pdu[9];
        if (!within(word(pdu + 3), MODBUS_MAX_WR_READ_REGISTERS)
            || !within(writeQuantity, MODBUS_MAX_WR_WRITE_REGISTERS) || byteCount != 2 * writeQuantity)
            return kValue;
        return available >= 10 + byteCount ? 0 : kValue;
    }
    case MODBUS_FC_REPORT_SLAVE_ID:
        return 0;
    default:
        // Read exception status among them: libmodbus sends no answer at all.
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
}

// libmodbus adds 0x80 to the function code within a byte, so a code whose
// top bit is set already would come back as an ordinary answer (0x83 as
// 0x03, which reads as a register reply). An exception keeps the top bit.
int replyException(modbus_t* ctx, const uint8_t* frame, int exception)
{
    const uint8_t function = frame[kMbapLength];
    if (function < 0x80)
        return modbus_reply_exception(ctx, frame, static_cast<unsigned int>(exception));
    // transaction id, protocol id, length 3, unit id, function, exception
    const uint8_t answer[kMbapLength + 2] = {frame[0], frame[1], frame[2], frame[3], 0, 3, frame[6], function,
                                            static_cast<uint8_t>(exception)};
    const ssize_t sent = send(modbus_get_socket(ctx), answer, sizeof answer, MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(sizeof answer) ? static_cast<int>(sent) : -1;
}

// The coils a write of coils sets, as libmodbus's reply sets them.
struct CoilWrite {
    int first = 0;
    int count = 0;
    uint8_t values[MODBUS_MAX_WRITE_BITS];
};

// Fills write for a write of coils whose fields requestException has
// passed; false for any other request, and for one the reply refuses
// (a value other than on or off, coils beyond the table), which sets none.
bool coilsWritten(const uint8_t* pdu, const modbus_mapping_t* mapping, CoilWrite& write)
{
    if (pdu[0] == MODBUS_FC_WRITE_SINGLE_COIL) {
        const int value = word(pdu + 3);
        if (value != 0xff00 && value != 0x0000)
            return false;
        write.count = 1;
        write.values[0] = value != 0 ? 1 : 0;
    } else if (pdu[0] == MODBUS_FC_WRITE_MULTIPLE_COILS) {
        // The values' bytes from the first coil on, each from its lowest bit.
        write.count = word(pdu + 3);
        for (int i = 0; i < write.count; i++)
            write.values[i] = static_cast<uint8_t>((pdu[6 + i / 8] >> (i % 8)) & 1);
    } else {
        return false;
    }
    write.first = word(pdu + 1) - mapping->start_bits;
    return write.first >= 0 && write.first + write.count <= mapping->nb_bits;
}

// Sets the coils of write and drives what they change. On a pin that fails
// the coils go back, and with them the pins driven already, so that the
// table still says what the pins are.
bool driveCoils(const Pins& pins, modbus_mapping_t* mapping, const CoilWrite& write)
{
    uint8_t* coils = mapping->tab_bits + write.first;
    uint8_t before[MODBUS_MAX_WRITE_BITS];
    std::memcpy(before, coils, static_cast<size_t>(write.count));
    std::memcpy(coils, write.values, static_cast<size_t>(write.count));
    if (gpioRefreshOutputs(pins.gpio, pins.gpios, mapping))
        return true;
    std::memcpy(coils, before, static_cast<size_t>(write.count));
    // The pin that failed kept its old level and is not tried again; the
    // bridge ends whatever this gives.
    gpioRefreshOutputs(pins.gpio, pins.gpios, mapping);
    return false;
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

int requestException(const uint8_t* frame, int length)
{
    if (length <= kMbapLength)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    return exceptionFor(frame + kMbapLength, length - kMbapLength);
}

int mappingException(const uint8_t* frame, int length, const modbus_mapping_t* mapping)
{
    constexpr int kAddress = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (length <= kMbapLength)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    const uint8_t* pdu = frame + kMbapLength;
    // A range of quantity entries from address against a table of size
    // entries from start.
    const auto outside = [](int address, int quantity, int start, int size) {
        const int first = address - start;
        return first < 0 || first + quantity > size;
    };
    switch (pdu[0]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        return outside(word(pdu + 1), word(pdu + 3), mapping->start_bits, mapping->nb_bits) ? kAddress : 0;
    case MODBUS_FC_READ_DISCRETE_INPUTS:
        return outside(word(pdu + 1), word(pdu + 3), mapping->start_input_bits, mapping->nb_input_bits) ? kAddress
                                                                                                            : 0;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return outside(word(pdu + 1), word(pdu + 3), mapping->start_registers, mapping->nb_registers) ? kAddress : 0;
    case MODBUS_FC_READ_INPUT_REGISTERS:
        return outside(word(pdu + 1), word(pdu + 3), mapping->start_input_registers,
                       mapping->nb_input_registers)
                   ? kAddress
                   : 0;
    case MODBUS_FC_WRITE_SINGLE_COIL: {
        // The address first: a value out of range at an address out of
        // range is refused for its address.
        if (outside(word(pdu + 1), 1, mapping->start_bits, mapping->nb_bits))
            return kAddress;
        const int value = word(pdu + 3);
        return value == 0xff00 || value == 0x0000 ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_MASK_WRITE_REGISTER:
        return outside(word(pdu + 1), 1, mapping->start_registers, mapping->nb_registers) ? kAddress : 0;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        // Both ranges in the holding registers.
        return outside(word(pdu + 1), word(pdu + 3), mapping->start_registers, mapping->nb_registers)
                       || outside(word(pdu + 5), word(pdu + 7), mapping->start_registers, mapping->nb_registers)
                   ? kAddress
                   : 0;
    default:
        // Report slave id reads no table; every other code requestException
        // has refused.
        return 0;
    }
}

int answerRequest(modbus_t* ctx, modbus_mapping_t* mapping, const uint8_t* frame, int length, const Pins* pins,
                  const AnswerHook* hook)
{
    const int exception = requestException(frame, length);
    if (exception != 0)
        return replyException(ctx, frame, exception);
    // The reply sends as soon as it has set the coils: a master told that
    // its write is done must find the pins driven.
    CoilWrite write;
    if (pins != nullptr && coilsWritten(frame + kMbapLength, mapping, write) && !driveCoils(*pins, mapping, write)) {
        replyException(ctx, frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        return kAnswerPinFailed;
    }
    // The reply reads an address after every function code, also after
    // report slave id, whose request ends with the code: it reads zeros.
    uint8_t padded[kMbapLength + 3] = {};
    if (length < static_cast<int>(sizeof(padded))) {
        std::memcpy(padded, frame, static_cast<size_t>(length));
        frame = padded;
    }
    // Judged before the reply, which changes the tables it checks against
    // only by writing within them.
    const bool normal = mappingException(frame, length, mapping) == 0;
    const int sent = modbus_reply(ctx, frame, length, mapping);
    if (normal && sent != -1 && hook != nullptr && hook->answered != nullptr)
        hook->answered(hook->context, frame, length);
    return sent;
}

namespace {

ssize_t plainRead(const ClientIo& io, uint8_t* buffer, size_t size)
{
    return recv(io.socket, buffer, size, MSG_DONTWAIT);
}

bool plainWrite(const ClientIo& io, const uint8_t* bytes, size_t size)
{
    return send(io.socket, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool plainPending(const ClientIo&)
{
    return false;
}

// "Illegal function" for a function the client's role may not use, made
// here: the request must not reach the reply, which would act on it.
int refuseFunction(modbus_t* ctx, const uint8_t* frame)
{
    const uint8_t answer[kMbapLength + 2] = {frame[0], frame[1], frame[2], frame[3], 0, 3, frame[6],
                                            static_cast<uint8_t>(frame[kMbapLength] | 0x80),
                                            MODBUS_EXCEPTION_ILLEGAL_FUNCTION};
    const ssize_t sent = send(modbus_get_socket(ctx), answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(sizeof answer) ? static_cast<int>(sent) : -1;
}

// Moves what the reply wrote into the relay on to the client. The relay
// is emptied whatever happens, so that no answer reaches another client.
bool forwardRelayed(const ClientIo& io, int relayRead)
{
    uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
    bool delivered = true;
    for (;;) {
        const ssize_t got = recv(relayRead, answer, sizeof answer, MSG_DONTWAIT);
        if (got <= 0)
            return delivered;
        delivered = delivered && io.ops->write(io, answer, static_cast<size_t>(got));
    }
}

}  // namespace

const ClientIoOps kPlainIo = {plainRead, plainWrite, plainPending, false};

ClientState serveReadable(int socket, ClientFrames& client, modbus_t* ctx, modbus_mapping_t* mapping,
                          const Pins* pins, const AnswerHook* hook)
{
    ClientIo io;
    io.ops = &kPlainIo;
    io.socket = socket;
    return serveClient(io, client, ctx, mapping, pins, hook);
}

ClientState serveClient(const ClientIo& io, ClientFrames& client, modbus_t* ctx, modbus_mapping_t* mapping,
                        const Pins* pins, const AnswerHook* hook, const FunctionRights* rights, int relayEnd,
                        int relayRead)
{
    const ssize_t received = io.ops->read(io, client.bytes + client.count,
                                          sizeof(client.bytes) - static_cast<size_t>(client.count));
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
        modbus_set_socket(ctx, io.ops->relayed ? relayEnd : io.socket);
        client.lastRequestAt = client.lastByteAt;
        // A client that does not take its answers fills the socket's send
        // buffer; the send then fails instead of holding the loop.
        const bool allowed = rights == nullptr || rights->test(client.bytes[kMbapLength]);
        const int answered = allowed ? answerRequest(ctx, mapping, client.bytes, length, pins, hook)
                                     : refuseFunction(ctx, client.bytes);
        const bool delivered = !io.ops->relayed || forwardRelayed(io, relayRead);
        if (answered == kAnswerPinFailed)
            return ClientState::PinFailed;
        if (answered == -1 || !delivered)
            return ClientState::Closed;
        client.count -= length;
        std::memmove(client.bytes, client.bytes + length, static_cast<size_t>(client.count));
    }
    return ClientState::Open;
}

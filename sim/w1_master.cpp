// The kernel's w1 netlink commands on one bus master: byte reads, writes and
// touches, resets, the whole search the kernel runs by itself, and its list
// of slaves, answered as the kernel answers them.
//
// A request is a netlink message carrying a connector message whose data are
// w1 messages. Replies go one netlink message each (or all in one with the
// bundle flag):
//  - a read or touch: a copy of the w1 message header and of the command,
//    its data now the bytes read; cn_msg.ack = the request's seq + 1;
//  - a search or list of slaves: the same with the ids as data, at most
//    reply_ids ids a message (0: no limit), and none at all when no id came;
//  - after every command a status: the w1 header with status = a positive
//    errno (255 for a reset without presence), the command header with len
//    0; cn_msg.ack = the request's own ack;
//  - list masters: one message, the masters' u32 numbers; ack = seq + 1;
//  - a master or slave command for a master or slave the kernel does not
//    know, or one without commands: only the w1 header (len 0) with ENODEV
//    or EPROTO, the cn_msg a copy of the request's.
#include <linux/connector.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/w1.h"

namespace sim {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t SEARCH_ROM = 0xF0;
constexpr uint8_t CONDITIONAL_SEARCH = 0xEC;
constexpr uint8_t MATCH_ROM = 0x55;

// Standard speed: a reset with its presence wait and recovery, and a slot.
constexpr auto RESET_TIME = 1000us;
constexpr auto SLOT_TIME = 70us;

// A search stops after this many ids, the number of slaves a master looks
// for at a time; a device that shows a new id in every pass ends there.
constexpr std::size_t MAX_SLAVES = 64;

// The most data bytes one reply's command can carry in a connector message.
constexpr std::size_t MAX_DATA =
    CONNECTOR_MAX_MSG_SIZE - sizeof(w1::message_header) - sizeof(w1::command_header);

struct reply_piece {
    uint32_t ack;
    std::vector<uint8_t> bytes;  // w1 message header, then its data
};

void append(std::vector<uint8_t>& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

int id_bit(const rom& id, int i) { return (id[i / 8] >> (i % 8)) & 1; }

}  // namespace

struct w1_master::request {
    uint32_t seq = 0;  // of the request's cn_msg
    uint32_t ack = 0;
    std::vector<reply_piece> pieces;
    const std::function<void()>* between = nullptr;

    void piece(uint32_t reply_ack, w1::message_header m, const w1::command_header* c,
               std::span<const uint8_t> payload) {
        reply_piece p{reply_ack, {}};
        m.len = static_cast<uint16_t>((c ? sizeof *c : 0) + payload.size());
        append(p.bytes, &m, sizeof m);
        if (c) {
            w1::command_header h = *c;
            h.len = static_cast<uint16_t>(payload.size());
            append(p.bytes, &h, sizeof h);
        }
        append(p.bytes, payload.data(), payload.size());
        pieces.push_back(std::move(p));
    }
    void data(const w1::message_header& m, const w1::command_header& c,
              std::span<const uint8_t> bytes) {
        w1::message_header h = m;
        h.status = 0;
        piece(seq + 1, h, &c, bytes);
    }
    void status(const w1::message_header& m, const w1::command_header& c, int error) {
        w1::message_header h = m;
        h.status = static_cast<uint8_t>(error);
        piece(ack, h, &c, {});
    }
    void at_once(const w1::message_header& m, int error) {
        w1::message_header h = m;
        h.status = static_cast<uint8_t>(error);
        piece(ack, h, nullptr, {});
    }
};

w1_master::w1_master(bus& b, adapter_faults& faults, int number, int reply_ids, w1_tracer trace)
    : faults_(faults), line_(b, faults), number_(number), reply_ids_(reply_ids),
      trace_(std::move(trace)) {}

void w1_master::set_present(bool on) {
    present_ = on;
    if (!on) slaves_.clear();
}

presence w1_master::reset() {
    trace_(direction::to_adapter, 0x00, 'X');
    const presence p = line_.reset();
    time_ += RESET_TIME;
    const uint8_t seen = p == presence::shorted ? 0x02 : p == presence::none ? 0x01 : 0x00;
    trace_(direction::to_host, seen, 'X');
    return p;
}

uint8_t w1_master::exchange(uint8_t byte) {
    uint8_t in = 0;
    for (int i = 0; i < 8; ++i) {
        if (line_.slot((byte >> i) & 1)) in = static_cast<uint8_t>(in | (1u << i));
    }
    time_ += 8 * SLOT_TIME;
    return in;
}

void w1_master::write_byte(uint8_t byte) {
    trace_(direction::to_adapter, byte, 'W');
    exchange(byte);
}

uint8_t w1_master::read_byte() {
    uint8_t in = exchange(0xFF);
    corrupt_answer(faults_, in);
    trace_(direction::to_host, in, 'W');
    return in;
}

uint8_t w1_master::touch_byte(uint8_t byte) {
    trace_(direction::to_adapter, byte, 'W');
    uint8_t in = exchange(byte);
    corrupt_answer(faults_, in);
    trace_(direction::to_host, in, 'W');
    return in;
}

// The whole search, pass after pass, each from a reset, taking at each
// conflict the branch of the usual order: below the last pass's highest
// 0-conflict its bit, at it 1, above it 0. So ids come in ascending order
// of their bits in bus order. A pass that meets no device ends the search.
std::vector<rom> w1_master::search(uint8_t command, char mode) {
    trace_(direction::to_adapter, command, mode);
    std::vector<rom> found;
    rom last{};
    int last_fork = 0;  // 1-based; 0: none
    while (found.size() < MAX_SLAVES) {
        const presence p = line_.reset();
        time_ += RESET_TIME;
        if (p != presence::present && p != presence::alarming) break;
        exchange(command);
        rom id{};
        int fork = 0;
        bool lost = false;
        for (int b = 1; b <= 64; ++b) {
            const int bit = line_.slot(1);
            const int complement = line_.slot(1);
            int way;
            if (bit && complement) {
                lost = true;
                break;
            } else if (bit != complement) {
                way = bit;
            } else {
                way = b < last_fork ? id_bit(last, b - 1) : b == last_fork ? 1 : 0;
                if (way == 0) fork = b;
            }
            line_.slot(way);
            if (way) id[(b - 1) / 8] = static_cast<uint8_t>(id[(b - 1) / 8] | (1u << ((b - 1) % 8)));
        }
        time_ += 8 * SLOT_TIME + 64 * 3 * SLOT_TIME;
        if (lost) break;
        found.push_back(id);
        for (uint8_t byte : id) trace_(direction::to_host, byte, mode);
        last = id;
        last_fork = fork;
        if (fork == 0) break;
    }
    return found;
}

void w1_master::remember(const rom& id) {
    if (std::find(slaves_.begin(), slaves_.end(), id) == slaves_.end()) slaves_.push_back(id);
}

std::chrono::nanoseconds w1_master::kernel_search() {
    const auto before = time_;
    slaves_ = search(SEARCH_ROM, 'K');
    return time_ - before;
}

bool w1_master::bytes_command(request& rq, const w1::message_header& m, const w1::command_header& c,
                              std::span<const uint8_t> data) {
    std::vector<uint8_t> in;
    switch (c.cmd) {
        case w1::CMD_READ:
            // The answer must fit a connector message.
            if (c.len > MAX_DATA) return false;
            for (std::size_t i = 0; i < c.len; ++i) in.push_back(read_byte());
            rq.data(m, c, in);
            return true;
        case w1::CMD_WRITE:
            for (uint8_t b : data) write_byte(b);
            return true;
        case w1::CMD_TOUCH:
            if (c.len > MAX_DATA) return false;
            for (uint8_t b : data) in.push_back(touch_byte(b));
            rq.data(m, c, in);
            return true;
        default:
            return false;
    }
}

void w1_master::commands(request& rq, const w1::message_header& m, std::span<const uint8_t> body,
                         bool master) {
    std::size_t at = 0;
    while (body.size() - at >= sizeof(w1::command_header)) {
        w1::command_header c;
        std::memcpy(&c, body.data() + at, sizeof c);
        at += sizeof c;
        if (c.len > body.size() - at) {
            rq.status(m, c, EINVAL);
            return;
        }
        const auto data = body.subspan(at, c.len);
        at += c.len;
        bool lets_go = false;  // the kernel lets go of the bus after this command
        int error = 0;
        if (c.cmd == w1::CMD_READ || c.cmd == w1::CMD_WRITE || c.cmd == w1::CMD_TOUCH) {
            if (!bytes_command(rq, m, c, data)) error = EINVAL;
        } else if (!master) {
            error = EINVAL;  // a slave command moves bytes only
        } else if (c.cmd == w1::CMD_RESET) {
            const presence p = reset();
            if (p != presence::present && p != presence::alarming) error = w1::STATUS_NO_DEVICE;
        } else if (c.cmd == w1::CMD_SEARCH || c.cmd == w1::CMD_ALARM_SEARCH) {
            const auto ids = search(c.cmd == w1::CMD_SEARCH ? SEARCH_ROM : CONDITIONAL_SEARCH, 'S');
            for (const rom& id : ids) remember(id);
            id_replies(rq, m, c, ids);
            lets_go = true;
        } else if (c.cmd == w1::CMD_LIST_SLAVES) {
            id_replies(rq, m, c, slaves_);
            lets_go = true;
        } else if ((c.cmd == w1::CMD_SLAVE_ADD || c.cmd == w1::CMD_SLAVE_REMOVE) && c.len == 8) {
            rom id;
            std::copy(data.begin(), data.end(), id.begin());
            auto it = std::find(slaves_.begin(), slaves_.end(), id);
            if (c.cmd == w1::CMD_SLAVE_ADD)
                remember(id);
            else if (it == slaves_.end())
                error = ENODEV;
            else
                slaves_.erase(it);
        } else {
            error = EINVAL;
        }
        rq.status(m, c, error);
        if (lets_go && *rq.between) (*rq.between)();
    }
}

void w1_master::id_replies(request& rq, const w1::message_header& m, const w1::command_header& c,
                           const std::vector<rom>& ids) {
    const std::size_t per = reply_ids_ > 0 ? static_cast<std::size_t>(reply_ids_) : MAX_SLAVES;
    for (std::size_t i = 0; i < ids.size(); i += per) {
        std::vector<uint8_t> bytes;
        for (std::size_t j = i; j < std::min(ids.size(), i + per); ++j) append(bytes, ids[j].data(), 8);
        // A reply cut short, framed as whole: its length no longer fits the ids.
        if (i + per >= ids.size() && c.cmd != w1::CMD_LIST_SLAVES)
            bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(faults_.w1_search_cut)));
        rq.data(m, c, bytes);
    }
}

void w1_master::message(request& rq, const w1::message_header& m, std::span<const uint8_t> body) {
    switch (m.type) {
        case w1::LIST_MASTERS: {
            std::vector<uint8_t> numbers;
            if (present_) {
                const uint32_t n = static_cast<uint32_t>(number_);
                append(numbers, &n, sizeof n);
            }
            w1::message_header h = m;
            h.status = 0;
            rq.piece(rq.seq + 1, h, nullptr, numbers);
            return;
        }
        case w1::MASTER_COMMAND: {
            uint32_t n;
            std::memcpy(&n, m.id, sizeof n);
            if (!present_ || n != static_cast<uint32_t>(number_)) return rq.at_once(m, ENODEV);
            if (body.empty()) return rq.at_once(m, EPROTO);
            return commands(rq, m, body, true);
        }
        case w1::SLAVE_COMMAND: {
            rom id;
            std::copy(m.id, m.id + 8, id.begin());
            if (!present_ || std::find(slaves_.begin(), slaves_.end(), id) == slaves_.end())
                return rq.at_once(m, ENODEV);
            if (body.empty()) return rq.at_once(m, EPROTO);
            reset();
            write_byte(MATCH_ROM);
            for (uint8_t b : id) write_byte(b);
            return commands(rq, m, body, false);
        }
        default:
            return rq.at_once(m, EPROTO);
    }
}

std::chrono::nanoseconds w1_master::handle(std::span<const uint8_t> packet,
                                           std::vector<std::vector<uint8_t>>& replies,
                                           const std::function<void()>& between) {
    time_ = {};
    std::size_t at = 0;
    while (packet.size() - at >= sizeof(nlmsghdr)) {
        nlmsghdr nh;
        std::memcpy(&nh, packet.data() + at, sizeof nh);
        if (nh.nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg)) || nh.nlmsg_len > packet.size() - at) break;
        const auto payload = packet.subspan(at + NLMSG_HDRLEN, nh.nlmsg_len - NLMSG_HDRLEN);
        at += std::min<std::size_t>(NLMSG_ALIGN(nh.nlmsg_len), packet.size() - at);

        cn_msg cn;
        std::memcpy(&cn, payload.data(), sizeof cn);
        // Another connector user's message, or one that lies about its size:
        // nobody here answers it.
        if (cn.id.idx != CN_W1_IDX || cn.id.val != CN_W1_VAL) continue;
        if (cn.len > payload.size() - sizeof(cn_msg) || cn.len > CONNECTOR_MAX_MSG_SIZE) continue;
        const auto data = payload.subspan(sizeof(cn_msg), cn.len);
        request rq;
        rq.seq = cn.seq;
        rq.ack = cn.ack;
        rq.between = &between;

        std::size_t pos = 0;
        while (data.size() - pos >= sizeof(w1::message_header)) {
            w1::message_header m;
            std::memcpy(&m, data.data() + pos, sizeof m);
            pos += sizeof m;
            if (m.len > data.size() - pos) break;
            message(rq, m, data.subspan(pos, m.len));
            pos += m.len;
            // The kernel holds the bus for one w1 message, not between two.
            if (pos < data.size() && between) between();
        }

        auto netlink = [&](uint32_t ack, const std::vector<uint8_t>& body) {
            const std::size_t length = NLMSG_LENGTH(sizeof(cn_msg) + body.size());
            std::vector<uint8_t> out(NLMSG_ALIGN(length), 0);
            nlmsghdr h{};
            h.nlmsg_len = static_cast<uint32_t>(length);
            h.nlmsg_type = NLMSG_DONE;
            h.nlmsg_seq = netlink_seq_++;
            h.nlmsg_pid = 0;
            cn_msg c{};
            c.id.idx = CN_W1_IDX;
            c.id.val = CN_W1_VAL;
            c.seq = cn.seq;
            c.ack = ack;
            c.len = static_cast<uint16_t>(body.size());
            std::memcpy(out.data(), &h, sizeof h);
            std::memcpy(out.data() + NLMSG_HDRLEN, &c, sizeof c);
            if (!body.empty()) std::memcpy(out.data() + NLMSG_HDRLEN + sizeof c, body.data(), body.size());
            replies.push_back(std::move(out));
        };
        std::vector<uint8_t> bundle;
        for (const auto& p : rq.pieces) bundle.insert(bundle.end(), p.bytes.begin(), p.bytes.end());
        if ((cn.flags & w1::CN_BUNDLE) && bundle.size() <= CONNECTOR_MAX_MSG_SIZE) {
            if (!bundle.empty()) netlink(cn.seq + 1, bundle);
        } else {
            for (const auto& p : rq.pieces) netlink(p.ack, p.bytes);
        }
    }
    return time_;
}

}  // namespace sim

// Drives a message list with a sequence of operations read from the input and checks every
// result against a plain deque. Buffers are sized exactly, so AddressSanitizer sees any copy
// that goes one byte too far.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/tavo_log.h"
#include "panel/tavo_msglist.h"
#include "fuzz_check.h"

namespace {

// A cursor over the fuzz input. Reads past the end give 0 or a shorter string instead of failing,
// so every byte sequence runs to the end as a complete series of operations.
struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    // Once the input is used up this returns 0, so a final opcode with no operand bytes gets
    // length 0 and index 0.
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    // Clamps to what is left: asking for 10 bytes with 3 remaining returns those 3 and empties the
    // input.
    std::string bytes(size_t len) {
        len = len < n ? len : n;
        std::string s(reinterpret_cast<const char *>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

using Model = std::deque<std::string>;

// Cuts at the first zero byte, which is how the list sees text passed through c_str(). For
// example, "ab\0c" becomes "ab".
std::string c_text(const std::string &s) {
    return std::string(s.c_str());
}

// Searches only the text before the first zero. An empty filter matches every entry, because
// find("") returns 0.
bool text_has(const std::string &entry, const std::string &filter) {
    return c_text(entry).find(filter) != std::string::npos;
}

// The bytes a full copy delivers: the entry and its terminating zero.
std::string with_zero(const std::string &s) {
    return s + std::string(1, '\0');
}

// Compares only min(limit, entry length + 1) bytes. With limit 3 and entry "hello", only "hel" is
// checked, so a cut-off copy need not carry the terminator.
void check_copy(const std::vector<char> &buf, const std::string &entry, size_t limit) {
    std::string full = with_zero(entry);
    size_t n = limit < full.size() ? limit : full.size();
    CHECK(memcmp(buf.data(), full.data(), n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The static initializer runs once per process, so the log sink is silenced only on the first
    // input.
    static bool quiet = [] {
        tavo_log_set_sink([](std::string_view) {});
        return true;
    }();
    (void)quiet;

    Input in{data, size};
    queue_msg_list list;
    queueMsgListInit(&list);
    Model model;

    // Each operation uses one opcode byte plus its operands. The count and head length are checked
    // against the model after every opcode, including the ignored ones (15).
    while (!in.empty()) {
        uint8_t op = in.byte();
        switch (op % 16) {
            case 0:
            case 1: {  // zero-terminated text, tail or head
                // The length byte modulo 48 gives 0 to 47 bytes. The model stores the c_text form
                // because the list receives only the part before any zero.
                std::string t = in.bytes(in.byte() % 48);
                CHECK(((op % 16) == 0 ? insertQueMsgNodeToList(&list, t.c_str())
                                      : insertQueMsgNodeToListHead(&list, t.c_str())) == 0);
                if (op % 16 == 0)
                    model.push_back(c_text(t));
                else
                    model.push_front(c_text(t));
                break;
            }
            case 2:
            case 3: {  // counted bytes, tail or head; length 0 fails
                std::string t = in.bytes(in.byte() % 48);
                int rc = (op % 16) == 2 ? insertQueMsgLengToList(&list, t.data(), t.size())
                                        : insertQueMsgLengToListHead(&list, t.data(), t.size());
                // An empty counted text must give -1 and leave the model unchanged. Embedded zeros
                // are kept here, unlike cases 0 and 1.
                CHECK(rc == (t.empty() ? -1 : 0));
                if (!t.empty()) {
                    if (op % 16 == 2)
                        model.push_back(t);
                    else
                        model.push_front(t);
                }
                break;
            }
            case 4:
            case 5: {  // unbounded removal into a buffer of exactly the entry's length
                bool head = op % 16 == 4;
                // The buffer is the entry's size plus its terminator, an exact fit. On an empty
                // model it is 1 byte and the call must return -1.
                size_t need = model.empty() ? 1 : (head ? model.front() : model.back()).size() + 1;
                std::vector<char> buf(need);
                int rc = head ? getTheQueMsgInList(&list, buf.data())
                              : getTheQueMsgInListTail(&list, buf.data());
                CHECK(rc == (model.empty() ? -1 : 0));
                if (!model.empty()) {
                    check_copy(buf, head ? model.front() : model.back(), need);
                    head ? model.pop_front() : model.pop_back();
                }
                break;
            }
            case 6:
            case 7: {  // bounded removal; a length of 0 or less is refused and removes nothing
                bool head = op % 16 == 6;
                // The byte modulo 64, minus 4, spans -4 to 59. Five byte values (0 to 4) give a
                // length of 0 or less, which must be refused with the list left unchanged.
                long deslen = long(in.byte() % 64) - 4;
                std::vector<char> buf(deslen > 0 ? size_t(deslen) : 1);
                int rc = head ? getTheQueMsgLengInList(&list, buf.data(), deslen)
                              : getTheQueMsgLengInListTail(&list, buf.data(), deslen);
                if (deslen <= 0 || model.empty()) {
                    CHECK(rc == -1);
                } else {
                    CHECK(rc == 0);
                    check_copy(buf, head ? model.front() : model.back(), size_t(deslen));
                    head ? model.pop_front() : model.pop_back();
                }
                break;
            }
            case 8: {  // read by index without removing
                // The signed cast maps bytes 128 to 255 onto -128 to -1, so negative indexes are
                // exercised and must return -1.
                int index = int(int8_t(in.byte()));
                long deslen = long(in.byte() % 64);
                std::vector<char> buf(deslen > 0 ? size_t(deslen) : 1);
                int rc = readTheQueMsgLengInList(&list, buf.data(), deslen, index);
                // Success needs a positive length and an index inside the model. Reading removes
                // nothing, so the model is not popped.
                bool ok = deslen > 0 && index >= 0 && size_t(index) < model.size();
                CHECK(rc == (ok ? 0 : -1));
                if (ok) check_copy(buf, model[size_t(index)], size_t(deslen));
                break;
            }
            case 9: {  // delete every match
                // The filter is 0 to 3 bytes cut at the first zero. An empty filter deletes every
                // entry, matching text_has.
                std::string f = c_text(in.bytes(in.byte() % 4));
                CHECK(deleteMatchMsgInList(&list, f.c_str()) == 0);
                Model kept;
                for (auto &m : model)
                    if (!text_has(m, f)) kept.push_back(m);
                model.swap(kept);
                break;
            }
            case 10: {  // remove the first match into a buffer of exactly its length
                std::string f = c_text(in.bytes(in.byte() % 4));
                // The first match is searched from the head, the same order the list is expected
                // to use. The buffer is sized exactly to that entry plus its terminator.
                auto it = model.begin();
                while (it != model.end() && !text_has(*it, f)) ++it;
                std::vector<char> buf(it == model.end() ? 1 : it->size() + 1);
                int rc = getMatchMsgInList(&list, f.c_str(), buf.data());
                CHECK(rc == (it == model.end() ? -1 : 0));
                if (it != model.end()) {
                    check_copy(buf, *it, buf.size());
                    model.erase(it);
                }
                break;
            }
            case 11: {  // owned forms
                // Selector 0 takes the head, 1 takes the tail, and 2 takes the first match by
                // filter.
                uint8_t which = in.byte() % 3;
                if (which == 2) {
                    std::string f = c_text(in.bytes(in.byte() % 4));
                    auto got = takeMatchMsgInList(&list, f.c_str());
                    auto it = model.begin();
                    while (it != model.end() && !text_has(*it, f)) ++it;
                    CHECK(got.has_value() == (it != model.end()));
                    if (got) {
                        CHECK(*got == *it);
                        model.erase(it);
                    }
                    break;
                }
                auto got = which ? takeTheQueMsgInListTail(&list) : takeTheQueMsgInList(&list);
                CHECK(got.has_value() == !model.empty());
                if (got) {
                    CHECK(*got == (which ? model.back() : model.front()));
                    which ? model.pop_back() : model.pop_front();
                }
                break;
            }
            case 12:
                CHECK(clearQueueMsgList(&list) == 0);
                model.clear();
                break;
            case 13:
                // Re-initialising a list that still holds entries is expected to leave it
                // reporting no entries, so the model is cleared too.
                CHECK(queueMsgListInit(&list) == 0);
                model.clear();
                break;
            case 14: {  // a missing list or missing arguments fail without effect
                char buf[4];
                CHECK(insertQueMsgNodeToList(nullptr, "x") == -1);
                CHECK(insertQueMsgLengToList(&list, nullptr, 3) == -1);
                CHECK(getTheQueMsgInList(nullptr, buf) == -1);
                CHECK(getTheQueMsgInList(&list, nullptr) == -1);
                CHECK(getMatchMsgInList(&list, nullptr, buf) == -1);
                CHECK(getTheQueMsgNodeNumInList(nullptr) == -1);
                break;
            }
            default:
                break;
        }
        // The head length counts the terminator: a head of "abc" reports 4, and an empty list
        // reports 0.
        CHECK(getTheQueMsgNodeNumInList(&list) == int(model.size()));
        CHECK(getTheQueMsgNodeHeadDataLeng(&list) ==
              (model.empty() ? 0 : long(model.front().size() + 1)));
    }
    // Empties the list before the next input; its result is not checked.
    clearQueueMsgList(&list);
    return 0;
}

/*
 * Keeps each list as a deque of owned byte strings behind the list's mutex, and stores the new
 * size in num after every change so the count can be read without the lock. Inserts go through
 * insert_text or insert_bytes, which check the list, the input and the size limit before insert
 * takes the lock. Removals go through take or the filter search, and the buffer forms call those
 * owned forms first and then copy the entry out with copy_out. Filters are compared with an
 * entry's text only up to its first zero byte.
 */
#include "tavo_msglist.h"

#include <algorithm>
#include <cstring>

#include "core/tavo_log.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

enum class End { head, tail };

bool list_ok(const queue_msg_list *list) {
    if (list) return true;
    tavo_log_plain("list is NULL\n");
    return false;
}

bool dest_ok(const char *des, long deslen) {
    if (des && deslen > 0) return true;
    tavo_log_plain("target buffer is error!\n");
    return false;
}

bool size_ok(size_t len) {
    if (len <= QUEUE_MSG_MAX_LENGTH) return true;
    TAVO_LOGW("message of %zu bytes refused (limit %u)", len, QUEUE_MSG_MAX_LENGTH);
    return false;
}

// The entry's text as a C string sees it: up to its first zero byte.
std::string_view text_of(const std::string &s) {
    // strnlen stops at the string's size, so an entry with no zero byte is seen whole; for the
    // bytes "ab\0cd" the view is "ab", and a filter "cd" does not match it.
    return std::string_view(s.data(), strnlen(s.data(), s.size()));
}

bool matches(const std::string &s, std::string_view filter) {
    return text_of(s).find(filter) != std::string_view::npos;
}

int insert(queue_msg_list *list, std::string bytes, End end) {
    Lock lk(list->mu);
    if (end == End::tail)
        list->msgs.push_back(std::move(bytes));
    else
        list->msgs.push_front(std::move(bytes));
    // Stored while the lock is held, so each stored count matches the deque as this change left
    // it.
    list->num.store(static_cast<int>(list->msgs.size()));
    return 0;
}

int insert_text(queue_msg_list *list, const char *text, End end) {
    if (!list_ok(list)) return -1;
    if (!text) {
        tavo_log_plain("data is NULL\n");
        return -1;
    }
    // Reads at most the limit plus one byte, so a length of QUEUE_MSG_MAX_LENGTH + 1 stands for
    // any longer text, and size_ok refuses it.
    size_t len = strnlen(text, QUEUE_MSG_MAX_LENGTH + 1);
    if (!size_ok(len)) return -1;
    return insert(list, std::string(text, len), end);
}

int insert_bytes(queue_msg_list *list, const void *data, size_t len, End end) {
    // A zero length is refused here, while insert_text accepts an empty string.
    if (!list || !data || len == 0) {
        tavo_log_plain("list or data or dlen is NULL\n");
        return -1;
    }
    if (!size_ok(len)) return -1;
    return insert(list, std::string(static_cast<const char *>(data), len), end);
}

std::optional<std::string> take(queue_msg_list *list, End end) {
    if (!list_ok(list)) return std::nullopt;
    std::string out;
    {
        // The entry is moved out under the lock and returned after the lock is released, so the
        // caller owns the bytes and no other consumer can take the same entry.
        Lock lk(list->mu);
        if (list->msgs.empty()) {
            tavo_log_plain("list is empty\n");
            return std::nullopt;
        }
        if (end == End::head) {
            out = std::move(list->msgs.front());
            list->msgs.pop_front();
        } else {
            out = std::move(list->msgs.back());
            list->msgs.pop_back();
        }
        list->num.store(static_cast<int>(list->msgs.size()));
    }
    return out;
}

// Copies an entry with its terminating zero, at most `limit` bytes.
void copy_out(const std::string &s, char *des, size_t limit) {
    // limit is the destination's size. With "abc" (size 3) and limit 4, three bytes and a zero are
    // written; with limit 2 only "ab" is written and no zero follows.
    size_t n = std::min(s.size(), limit);
    memcpy(des, s.data(), n);
    if (n < limit) des[n] = '\0';
}

}  // namespace

int queueMsgListInit(queue_msg_list *list) {
    if (!list_ok(list)) return -1;
    Lock lk(list->mu);
    list->msgs.clear();
    list->num.store(0);
    return 0;
}

int insertQueMsgNodeToList(queue_msg_list *list, const char *text) {
    return insert_text(list, text, End::tail);
}
int insertQueMsgNodeToListHead(queue_msg_list *list, const char *text) {
    return insert_text(list, text, End::head);
}
int insertQueMsgLengToList(queue_msg_list *list, const void *data, size_t len) {
    return insert_bytes(list, data, len, End::tail);
}
int insertQueMsgLengToListHead(queue_msg_list *list, const void *data, size_t len) {
    return insert_bytes(list, data, len, End::head);
}

std::optional<std::string> takeTheQueMsgInList(queue_msg_list *list) {
    return take(list, End::head);
}
std::optional<std::string> takeTheQueMsgInListTail(queue_msg_list *list) {
    return take(list, End::tail);
}

std::optional<std::string> takeMatchMsgInList(queue_msg_list *list, const char *filter) {
    if (!list_ok(list)) return std::nullopt;
    if (!filter) {
        tavo_log_plain("data is NULL\n");
        return std::nullopt;
    }
    // f views the caller's filter, which must stay valid during the search. An empty filter
    // matches every entry, so the head is taken. The search runs from the head, so of several
    // matches the one nearest the head is removed.
    std::string_view f(filter);
    std::string out;
    {
        Lock lk(list->mu);
        auto it = std::find_if(list->msgs.begin(), list->msgs.end(),
                               [&](const std::string &s) { return matches(s, f); });
        if (it == list->msgs.end()) return std::nullopt;
        out = std::move(*it);
        list->msgs.erase(it);
        list->num.store(static_cast<int>(list->msgs.size()));
    }
    return out;
}

// The unbounded forms check the destination before anything is removed, so a bad call loses
// no entry.
int getTheQueMsgInList(queue_msg_list *list, char *des) {
    if (!list_ok(list) || !dest_ok(des, 1)) return -1;
    auto m = takeTheQueMsgInList(list);
    if (!m) return -1;
    // The limit is the entry's size plus one, so the whole text and its zero are written; this is
    // the count getTheQueMsgNodeHeadDataLeng reports for the head.
    copy_out(*m, des, m->size() + 1);
    return 0;
}

int getTheQueMsgInListTail(queue_msg_list *list, char *des) {
    if (!list_ok(list) || !dest_ok(des, 1)) return -1;
    auto m = takeTheQueMsgInListTail(list);
    if (!m) return -1;
    copy_out(*m, des, m->size() + 1);
    return 0;
}

int getTheQueMsgLengInList(queue_msg_list *list, char *des, long deslen) {
    if (!list_ok(list) || !dest_ok(des, deslen)) return -1;
    auto m = takeTheQueMsgInList(list);
    if (!m) return -1;
    // The entry is removed even when deslen is smaller than it, so the bytes beyond deslen are
    // lost.
    copy_out(*m, des, static_cast<size_t>(deslen));
    return 0;
}

int getTheQueMsgLengInListTail(queue_msg_list *list, char *des, long deslen) {
    if (!list_ok(list) || !dest_ok(des, deslen)) return -1;
    auto m = takeTheQueMsgInListTail(list);
    if (!m) return -1;
    copy_out(*m, des, static_cast<size_t>(deslen));
    return 0;
}

int readTheQueMsgLengInList(queue_msg_list *list, char *des, long deslen, int index) {
    if (!list_ok(list) || !dest_ok(des, deslen)) return -1;
    Lock lk(list->mu);  // the entry must not go away while it is copied
    int num = static_cast<int>(list->msgs.size());
    if (index < 0 || index >= num) {
        tavo_log_plain("the index [%d] is out of the range [%d]!\n", index, num);
        return -1;
    }
    copy_out(list->msgs[static_cast<size_t>(index)], des, static_cast<size_t>(deslen));
    return 0;
}

int getTheQueMsgNodeNumInList(queue_msg_list *list) {
    if (!list_ok(list)) return -1;
    // Read without the lock, so the count may already have changed when the caller uses it.
    return list->num.load();
}

long getTheQueMsgNodeHeadDataLeng(queue_msg_list *list) {
    if (!list_ok(list)) return -1;
    Lock lk(list->mu);
    if (list->msgs.empty()) {
        tavo_log_plain("list is empty\n");
        return 0;
    }
    // Counts the terminating zero that the unbounded forms write, e.g. 4 for "abc".
    return static_cast<long>(list->msgs.front().size() + 1);
}

int deleteMatchMsgInList(queue_msg_list *list, const char *filter) {
    if (!list_ok(list)) return -1;
    if (!filter) {
        tavo_log_plain("data is NULL\n");
        return -1;
    }
    std::string_view f(filter);
    std::deque<std::string> dropped;  // freed after the lock is released
    Lock lk(list->mu);
    // Non-matching entries stay at the front in their order and matches move behind keep; they are
    // then moved into dropped and erased. With no match, keep is end and nothing changes.
    auto keep = std::stable_partition(list->msgs.begin(), list->msgs.end(),
                                      [&](const std::string &s) { return !matches(s, f); });
    std::move(keep, list->msgs.end(), std::back_inserter(dropped));
    list->msgs.erase(keep, list->msgs.end());
    list->num.store(static_cast<int>(list->msgs.size()));
    return 0;
}

int getMatchMsgInList(queue_msg_list *list, const char *filter, char *des) {
    if (!list_ok(list) || !dest_ok(des, 1)) return -1;
    auto m = takeMatchMsgInList(list, filter);
    if (!m) return -1;
    copy_out(*m, des, m->size() + 1);
    return 0;
}

int clearQueueMsgList(queue_msg_list *list) {
    if (!list_ok(list)) return -1;
    // Declared before the lock, so the swapped-out entries are destroyed only after lk releases
    // the mutex.
    std::deque<std::string> dropped;
    Lock lk(list->mu);
    dropped.swap(list->msgs);
    list->num.store(0);
    return 0;
}

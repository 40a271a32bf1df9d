// Message lists: a small thread-safe list of byte strings handed from producer threads to a
// consumer (BLE receive/send queues, MQTT message lists, lumaset command lists, cloud request
// buffering). Each entry owns a copy of its bytes, so producers may reuse their buffers at once.
//
// Inside the daemon, take entries with the owned forms (takeTheQueMsgInList, ...): they remove
// and return an entry in one step, so no caller sizes a buffer from a length read earlier, when
// another consumer may already have changed the head. The buffer forms keep their historical
// contract: the unbounded ones need a destination of at least the entry's length.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The largest entry accepted, in bytes of text (without the terminating zero). Longer input is
// refused with a W line.
#define QUEUE_MSG_MAX_LENGTH (4u * 1024u * 1024u)

struct queue_msg_list {
    std::mutex mu;                 // the list's lock
    std::deque<std::string> msgs;  // head first; the bytes without the terminating zero
    std::atomic<int> num{0};       // entry count, readable without the lock
};

// Every operation returns 0 on success and -1 on failure unless stated otherwise.
int queueMsgListInit(queue_msg_list *list);
int insertQueMsgNodeToList(queue_msg_list *list, const char *text);
int insertQueMsgNodeToListHead(queue_msg_list *list, const char *text);
int insertQueMsgLengToList(queue_msg_list *list, const void *data, size_t len);
int insertQueMsgLengToListHead(queue_msg_list *list, const void *data, size_t len);

// Remove the head (tail) entry and copy all of its length (bytes plus the terminating zero) to
// `des`, which must hold that many bytes.
int getTheQueMsgInList(queue_msg_list *list, char *des);
int getTheQueMsgInListTail(queue_msg_list *list, char *des);
// The same, copying at most `deslen` bytes (no terminating zero is added when it is cut short).
int getTheQueMsgLengInList(queue_msg_list *list, char *des, long deslen);
int getTheQueMsgLengInListTail(queue_msg_list *list, char *des, long deslen);
// Copy entry `index` (0 = head) without removing it, at most `deslen` bytes.
int readTheQueMsgLengInList(queue_msg_list *list, char *des, long deslen, int index);

// The entry count; -1 for a missing list.
int getTheQueMsgNodeNumInList(queue_msg_list *list);
// The head entry's length (bytes plus the terminating zero); 0 when empty, -1 for a missing list.
long getTheQueMsgNodeHeadDataLeng(queue_msg_list *list);

// Remove every entry whose text contains `filter`; an empty list is success.
int deleteMatchMsgInList(queue_msg_list *list, const char *filter);
// Remove the first entry (from the head) whose text contains `filter` and copy all of it to
// `des`; -1 when none matches.
int getMatchMsgInList(queue_msg_list *list, const char *filter, char *des);
// Drop every entry. The list stays usable.
int clearQueueMsgList(queue_msg_list *list);

// Owned forms: remove and return the head / tail / first matching entry in one step (its bytes,
// without the terminating zero); nothing for a missing or empty list or when none matches.
std::optional<std::string> takeTheQueMsgInList(queue_msg_list *list);
std::optional<std::string> takeTheQueMsgInListTail(queue_msg_list *list);
std::optional<std::string> takeMatchMsgInList(queue_msg_list *list, const char *filter);

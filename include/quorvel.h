/*
 * Quorvel: a persistent first-in-first-out message queue kept in a directory.
 *
 * A producer opens the input side of a queue directory and appends messages;
 * a consumer opens the output side of the same directory, in the same or in
 * another process, and takes them out in order. Either may stop and start
 * again at any time and resumes where it was.
 *
 * Usable from C and C++. On Windows the functions use the __stdcall calling
 * convention and are exported from quorvel.dll at ordinals 1 to 4, and
 * QueueLastError at ordinal 6 (ordinal 5 stays unused: an earlier revision
 * exported CloseQueue there). Paths are narrow strings, in the active ANSI
 * code page on Windows.
 *
 * Threads. Each side is safe to call from several threads: the calls of one
 * side (OpenQueue and CloseQueue with its type, and Enqueue for the input
 * side or Dequeue for the output side) take turns on that side's own lock
 * inside the process, so two threads calling Dequeue at once each get a
 * different message. The two sides never wait for each other in the
 * process; they share only the queue's cross-process lock around the store
 * files. A thread that peeks (nCommit 0) and then commits should hold a
 * lock of its own across both calls when other threads consume too: the
 * commit consumes whatever message is next at that moment.
 *
 * Signals (POSIX). The queue's lock is a file of the queue directory mapped
 * into memory. So that a lock file cut short by someone else in the middle
 * of a call fails that call instead of ending the process, the first
 * OpenQueue installs a SIGBUS handler. It acts only on faults inside the
 * lock's pages; any other bus error goes to the handler that was installed
 * before it, or ends the process as it would have. A program that installs
 * a SIGBUS handler of its own after opening a queue replaces it.
 */
#ifndef QUORVEL_H_
#define QUORVEL_H_

#if defined(_WIN32)
#define QUORVEL_CALL __stdcall
#if defined(QUORVEL_BUILDING)
#define QUORVEL_API
#else
#define QUORVEL_API __declspec(dllimport)
#endif
#else
#define QUORVEL_CALL
#if defined(QUORVEL_BUILDING)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define QUORVEL_OK 0          /* success */
#define QUORVEL_ERROR (-1)    /* failure; see the function */
#define QUORVEL_NO_MESSAGE (-3) /* Dequeue only: nothing is waiting now */

/*
 * Failure codes, the result of QueueLastError. Each names what a program can
 * act on; the text beside it says which step failed, on which file, and the
 * system's own words.
 *   NONE        the thread's last call did not fail
 *   ARGUMENT    a bad argument: a side type, a length, a null pointer
 *   NOT_OPEN    the side is not open
 *   DIRECTORY   the queue directory is missing or no directory, or lacks its
 *               Attachment or Archive folder (also what a directory passed
 *               without its trailing separator gives)
 *   PERMISSION  the system refused access to a file or folder, or the queue
 *               belongs to another user
 *   CONSUMER    the output side is held by another consumer
 *   LOCK        the queue's cross-process lock could not be taken
 *   ATTACHMENT  the attachment cannot be sent: not a regular file,
 *               unreadable, a path or name too long, a name with blanks
 *               at either end
 *   DAMAGED     a store file holds what it must not
 *   NO_SPACE    the disk is full
 *   IO          any other failure of the system on a store file
 *   INTERNAL    the library itself failed (out of memory, no thread)
 */
#define QUORVEL_E_NONE 0
#define QUORVEL_E_ARGUMENT 1
#define QUORVEL_E_NOT_OPEN 2
#define QUORVEL_E_DIRECTORY 3
#define QUORVEL_E_PERMISSION 4
#define QUORVEL_E_CONSUMER 5
#define QUORVEL_E_LOCK 6
#define QUORVEL_E_ATTACHMENT 7
#define QUORVEL_E_DAMAGED 8
#define QUORVEL_E_NO_SPACE 9
#define QUORVEL_E_IO 10
#define QUORVEL_E_INTERNAL 11

/* Longest reason text QueueLastError gives, with its terminating NUL. */
#define QUORVEL_REASON_SIZE 512

/* Side types for OpenQueue and CloseQueue. */
#define QUORVEL_INPUT 0  /* the producer's side */
#define QUORVEL_OUTPUT 1 /* the consumer's side */

/* Longest body Enqueue accepts, and the buffer sizes Dequeue needs. */
#define QUORVEL_MAX_BODY 19934
#define QUORVEL_BUFFER_SIZE 20000
#define QUORVEL_ATTACH_NAME_SIZE 55

/*
 * Opens one side of the queue kept in pszQueueDir.
 *   pszQueueDir: an existing directory, ending with the path separator
 *                ('\\' on Windows, '/' elsewhere), holding the folders
 *                "Attachment" and "Archive". Its last component must have at
 *                least four characters. Every process must pass the same text
 *                for the same queue. The library creates no directory.
 *   nType:       QUORVEL_INPUT or QUORVEL_OUTPUT; any other value returns -1
 *                and touches nothing.
 * Returns 0 when the side is open, -1 otherwise (also for a directory without
 * its Attachment or Archive folder, which is said on the console too).
 */
QUORVEL_API int QUORVEL_CALL OpenQueue(const char* pszQueueDir, int nType);

/*
 * Appends one message to the open input side.
 *   pData:         the body, nLen bytes (any bytes); may be null when nLen is 0.
 *   nLen:          0 to QUORVEL_MAX_BODY.
 *   nFlag:         only with nLen 0: 1 finishes the current file set and
 *                  starts a new one; any other value does nothing.
 *   pszAttachFile: an existing file to send along, or null. It is copied into
 *                  the queue's Attachment folder, replacing a copy of the same
 *                  name. Its full path must be shorter than 128 characters and
 *                  its file name at most 54.
 * Returns 0 when the message is stored (or the rollover done), -1 otherwise;
 * bad arguments give -1 before anything is written.
 */
QUORVEL_API int QUORVEL_CALL Enqueue(const char* pData, int nLen, int nFlag,
                                     const char* pszAttachFile);

/*
 * Takes the next message from the open output side.
 *   pBuffer:       receives the body; must hold QUORVEL_BUFFER_SIZE bytes. No
 *                  terminating NUL is added.
 *   pnLen:         receives the body length.
 *   nCommit:       nonzero consumes the message; 0 peeks (the next call
 *                  returns the same message).
 *   pszAttachName: receives the attachment's file name as stored, right-aligned
 *                  in 54 characters with leading blanks, or "" when the message
 *                  has none; must hold QUORVEL_ATTACH_NAME_SIZE bytes.
 * Returns 0 when a message was copied out, -3 when none is waiting, -1 on an
 * error. The outputs are valid only after 0.
 */
QUORVEL_API int QUORVEL_CALL Dequeue(char* pBuffer, int* pnLen, int nCommit,
                                     char* pszAttachName);

/*
 * Closes one side. nType as for OpenQueue; any other value returns -1.
 * Closing the output side stops its archive thread before it returns.
 * Returns 0 for QUORVEL_INPUT and QUORVEL_OUTPUT, also when the side was not
 * open.
 */
QUORVEL_API int QUORVEL_CALL CloseQueue(int nType);

/*
 * Why the calling thread's last call of the four functions above failed.
 * Every call of them starts afresh: after a call that returned 0 or -3 the
 * code is QUORVEL_E_NONE and the text empty; after -1 (a refused OpenQueue
 * included) the code is one of the QUORVEL_E_ values and the text says, in
 * English, which step failed, on which file, and what the system said, for
 * example "OpenQueue: /srv/q/NOIN.DAT: Permission denied".
 *   pszText: receives the text, NUL-terminated and cut to nSize - 1 bytes;
 *            may be null (then nSize is ignored). QUORVEL_REASON_SIZE bytes
 *            always hold the whole text.
 *   nSize:   the size of pszText in bytes.
 * Returns the code. The reason belongs to the calling thread: another
 * thread's calls never change it.
 */
QUORVEL_API int QUORVEL_CALL QueueLastError(char* pszText, int nSize);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H_ */

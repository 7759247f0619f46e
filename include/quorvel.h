/*
 * Quorvel: a persistent first-in-first-out message queue kept in a directory.
 *
 * A producer opens the input side of a queue directory and appends messages;
 * a consumer opens the output side of the same directory, in the same or in
 * another process, and takes them out in order. Either may stop and start
 * again at any time and resumes where it was.
 *
 * Usable from C and C++. On Windows the functions use the __stdcall calling
 * convention and are exported from quorvel.dll at ordinals 1 to 4.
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
 * Returns 0 when the side is open, -1 otherwise.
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

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H_ */

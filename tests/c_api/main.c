/*
 * A caller written in C, built against the public header and linked with the
 * shared library the way an application is (on Windows through the import
 * library). The calls below need no queue directory: they take the argument
 * checks only, so their results are fixed whatever the machine. A wrong
 * calling convention or a wrong import library shows up here as a link
 * failure, a crash or wrong results.
 */
#include <stdio.h>
#include <string.h>

#include "quorvel.h"

static int failures = 0;

static void expect(const char* what, int got, int want) {
  if (got != want) {
    printf("FAILED: %s returned %d, expected %d\n", what, got, want);
    ++failures;
  } else {
    printf("ok: %s returned %d\n", what, got);
  }
}

int main(void) {
  /* A pointer to an exported function must have the header's type. */
  int(QUORVEL_CALL * open_queue)(const char*, int) = OpenQueue;
  int(QUORVEL_CALL * close_queue)(int) = CloseQueue;

  expect("OpenQueue(dir, 7)", OpenQueue("c_api_no_such_queue_dir/", 7), QUORVEL_ERROR);
  expect("OpenQueue(dir, -1) through a pointer", open_queue("c_api_no_such_queue_dir/", -1),
         QUORVEL_ERROR);
  expect("CloseQueue(7)", CloseQueue(7), QUORVEL_ERROR);
  {
    /* The reason of the failure just made, through the same convention. */
    char text[QUORVEL_REASON_SIZE];
    int(QUORVEL_CALL * last_error)(char*, int) = QueueLastError;
    expect("QueueLastError after CloseQueue(7)", last_error(text, (int)sizeof text),
           QUORVEL_E_ARGUMENT);
    expect("its text", strcmp(text, "CloseQueue: the type 7 is neither 0 (input) nor 1 (output)"),
           0);
  }
  expect("CloseQueue(0) with nothing open", CloseQueue(QUORVEL_INPUT), QUORVEL_OK);
  expect("CloseQueue(1) through a pointer", close_queue(QUORVEL_OUTPUT), QUORVEL_OK);
  return failures == 0 ? 0 : 1;
}

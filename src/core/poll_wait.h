/* poll_wait.h: a bounded wait for one socket, for hosts without a scheduler. */
#ifndef TESSIL_POLL_WAIT_H
#define TESSIL_POLL_WAIT_H

/* Waits until socket is readable (or, with for_write, writable) for at most
 * timeout_ms, restarting after stray signals: 1 ready, 0 timed out, -1
 * failed. */
int poll_socket(int socket, int for_write, long timeout_ms);

#endif

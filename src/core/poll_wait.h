/* poll_wait.h: a bounded wait for one socket, for hosts without a scheduler. */
#ifndef TESSIL_POLL_WAIT_H
#define TESSIL_POLL_WAIT_H

/* Waits until socket is readable (or, with for_write, writable) for at most
 * timeout_ms, restarting after stray signals: 1 ready, 0 timed out, -1
 * failed. */
int poll_socket(int socket, int for_write, long timeout_ms);
/* The same, cut short (0, as a time-out) once wake (a descriptor, -1:
 * none) is readable. */
int poll_socket_or_wake(int socket, int for_write, long timeout_ms, int wake);

#endif

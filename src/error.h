// error.cpp: the calling thread's last error (text, code, errno), and the
// record that carries one from a loader thread to the calling thread.
// Calls nothing else of the library.
#pragma once

// code is one of the header's QUILTRA_E_*; set_sys_err also records the
// system error behind a read or write failure. Both return the text.
__attribute__((format(printf, 2, 3))) const char *set_err(int code, const char *fmt, ...);
__attribute__((format(printf, 3, 4))) const char *set_sys_err(int code, int sys_errno,
                                                              const char *fmt, ...);
void clear_err(void);

// A last error carried from one thread to another: a loader thread saves
// its own, the calling thread restores it as its own.
enum { ERR_TEXT_SIZE = 512 };
struct err_record {
    int code;
    int sys_errno;
    char text[ERR_TEXT_SIZE];
};
void save_err(err_record *record);
void restore_err(const err_record *record);

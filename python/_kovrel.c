// SPDX-License-Identifier: MIT
/* kovrel._kovrel: the Python binding of libkovrel, a client of kovrel.h only.
 *
 * Every call takes its inputs through the buffer protocol (no copy; the
 * export also keeps a bytearray from being resized meanwhile) and runs the
 * library with the GIL released. The library calls its callbacks on the
 * calling thread, so the progress callback takes the GIL back with the
 * thread state saved at release. An exception raised there (or a signal
 * such as Ctrl-C) cancels the call and is raised again once it returns. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <kovrel.h>

/* The exception classes, created once at import. */
static PyObject* Error;
static PyObject* CorruptPatchError;
static PyObject* WrongOldFileError;
static PyObject* TooLargeError;
static PyObject* CancelledError;
static PyObject* UnsupportedError;

/* Ident of the interpreter's main thread, the only one that runs signal
 * handlers; 0 when unknown. */
static unsigned long main_thread_ident;

/* ---- Errors ---------------------------------------------------------- */

/* Raises `type(message)` with the attributes `status` and `filename`
 * (`filename` may be null: None). */
static void raise_kovrel(PyObject* type, int status, const char* what, PyObject* filename) {
  // With a filename the text reads "name: what", otherwise it is `what` alone. If a step below
  // fails, the exception that step raised stays pending, so the caller still returns with an error
  // set.
  PyObject* message = filename != NULL ? PyUnicode_FromFormat("%S: %s", filename, what)
                                       : PyUnicode_FromString(what);
  if (message == NULL) return;
  PyObject* exc = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (exc == NULL) return;
  PyObject* code = PyLong_FromLong(status);
  // The attributes go onto the instance before it is raised, so a handler can read them at once.
  // The chain stops at the first failure, where `code` may be null, hence Py_XDECREF.
  if (code == NULL || PyObject_SetAttrString(exc, "status", code) < 0 ||
      PyObject_SetAttrString(exc, "filename", filename != NULL ? filename : Py_None) < 0) {
    Py_XDECREF(code);
    Py_DECREF(exc);
    return;
  }
  Py_DECREF(code);
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
}

/* The paths of a call by kovrel_role (index 1 old, 2 new, 3 patch); null
 * entries for inputs given as buffers. */
typedef struct {
  // Borrowed references: the caller keeps the path objects alive until the exception has been
  // raised. Index 0 matches KOVREL_ROLE_NONE and stays null.
  PyObject* by_role[4];
} call_paths;

/* Raises the exception for a call that returned `status`: the library's
 * class for it, OSError (errno, filename) for a failed system call, naming
 * the file of the role the library's error record gives. */
static void raise_status(int status, const call_paths* paths) {
  // The library's record describes the thread's last failed call and survives successful ones. It
  // is used only if its status matches; otherwise it is cleared, as when kovrel_patch itself turns
  // a short result into KOVREL_ERROR_INTERNAL.
  kovrel_error_info detail;
  memset(&detail, 0, sizeof detail);
  if (kovrel_last_error(&detail, sizeof detail) != KOVREL_OK || detail.status != status) {
    memset(&detail, 0, sizeof detail);
  }
  PyObject* filename = NULL;
  // The role is used as an index, so it is held to 1..3 first.
  if (paths != NULL && detail.role > KOVREL_ROLE_NONE && detail.role <= KOVREL_ROLE_PATCH) {
    filename = paths->by_role[detail.role];
  }
  // This status concerns the patch, so its path is named even when the record gives no role or one
  // whose path is null.
  if (filename == NULL && paths != NULL && status == KOVREL_ERROR_CORRUPT_PATCH) {
    filename = paths->by_role[KOVREL_ROLE_PATCH];
  }
  // The Python call below builds the OSError from the global errno, so the recorded value is put
  // back first. Without an errno these three statuses fall through to the default case and become
  // a plain Error.
  if ((status == KOVREL_ERROR_IO || status == KOVREL_ERROR_READ || status == KOVREL_ERROR_WRITE) &&
      detail.sys_errno != 0) {
    errno = detail.sys_errno;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    return;
  }
  switch (status) {
    case KOVREL_ERROR_NO_MEMORY:
      PyErr_NoMemory();
      return;
    case KOVREL_ERROR_CORRUPT_PATCH:
      raise_kovrel(CorruptPatchError, status, "corrupt patch", filename);
      return;
    case KOVREL_ERROR_WRONG_OLD_FILE:
      raise_kovrel(WrongOldFileError, status, "not the file this patch was made from", filename);
      return;
    case KOVREL_ERROR_TOO_LARGE:
      raise_kovrel(TooLargeError, status, kovrel_status_name(status), filename);
      return;
    case KOVREL_ERROR_CANCELLED:
      raise_kovrel(CancelledError, status, kovrel_status_name(status), filename);
      return;
    case KOVREL_ERROR_UNSUPPORTED:
      raise_kovrel(UnsupportedError, status, kovrel_status_name(status), filename);
      return;
    case KOVREL_ERROR_INVALID_ARGUMENT:
      // A refused patch path gets its own wording, since the library's general name for the status
      // would not tell the user which rule was broken.
      if (filename != NULL && detail.role == KOVREL_ROLE_PATCH) {
        raise_kovrel(Error, status, "is the old or the new file", filename);
        return;
      }
      raise_kovrel(Error, status, kovrel_status_name(status), filename);
      return;
    default:
      raise_kovrel(Error, status, kovrel_status_name(status), filename);
      return;
  }
}

/* ---- Options and the progress callback ------------------------------- */

typedef struct {
  // Zero is the default of each field here. The entry points start from an all-zero struct, so a
  // keyword that is omitted, or that a function does not accept, leaves the library's default in
  // force.
  unsigned threads;
  int check;
  int best;
  PyObject* progress; /* borrowed; null or None: none */
  uint64_t memory;    /* creation's memory limit in bytes; 0: none */
} call_options;

/* What the callbacks of one call share. */
typedef struct {
  // Borrowed from the call's arguments, which outlive the library call.
  PyObject* progress;     /* borrowed; null: signals only */
  // Set by the caller just before the library call and renewed by on_progress each time it gives
  // the GIL back; the caller restores the thread from this field, not from a copy of its own.
  PyThreadState* tstate;  /* while the GIL is released */
  int watch_signals;      /* on the main thread without a progress callback */
  // Starts at zero, so the first callback is due at once.
  struct timespec next_signal_check;
  int failed;        /* an exception is pending, raised once the call returns */
#if PY_VERSION_HEX >= 0x030C0000
  // From Python 3.12 a raised exception is handled as one object; earlier versions need the type,
  // value and traceback. The references belong to the state until restore_exception hands them
  // back.
  PyObject* exc;
#else
  PyObject* exc_type;
  PyObject* exc_value;
  PyObject* exc_tb;
#endif
} call_state;

/* Moves the current exception into `state` / back (GIL held). */
static void keep_exception(call_state* state) {
  // Takes the exception out of the interpreter, so none is pending while the library unwinds
  // without the GIL. It runs at most once per call, because on_progress returns early once
  // `failed` is set; a second run would leak the first exception.
  state->failed = 1;
#if PY_VERSION_HEX >= 0x030C0000
  state->exc = PyErr_GetRaisedException();
#else
  PyErr_Fetch(&state->exc_type, &state->exc_value, &state->exc_tb);
#endif
}

static void restore_exception(call_state* state) {
  // The interpreter takes over the references, so the fields are cleared to keep them from being
  // used twice.
  state->failed = 0;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(state->exc);
  state->exc = NULL;
#else
  PyErr_Restore(state->exc_type, state->exc_value, state->exc_tb);
  state->exc_type = state->exc_value = state->exc_tb = NULL;
#endif
}

static const char* stage_name(kovrel_stage stage) {
  switch (stage) {
    case KOVREL_STAGE_SORT: return "sort";
    case KOVREL_STAGE_SCAN: return "scan";
    case KOVREL_STAGE_WRITE: return "write";
    case KOVREL_STAGE_APPLY: return "apply";
  }
  return "unknown";
}

/* Without a progress callback the GIL is taken for signals at most ten
 * times a second: often enough for Ctrl-C, rarely enough not to queue
 * behind busy Python threads. */
static int signal_check_due(call_state* state) {
  // The monotonic clock is used because a change of the system time must not hold back or flood
  // the checks.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec < state->next_signal_check.tv_sec ||
      (now.tv_sec == state->next_signal_check.tv_sec &&
       now.tv_nsec < state->next_signal_check.tv_nsec)) {
    return 0;
  }
  // The next check is due 100 ms after this one, with the nanoseconds kept below one second. From
  // 5 s 950,000,000 ns the sum is 1,050,000,000 ns, which becomes 6 s 50,000,000 ns.
  state->next_signal_check = now;
  state->next_signal_check.tv_nsec += 100 * 1000 * 1000;
  if (state->next_signal_check.tv_nsec >= 1000 * 1000 * 1000) {
    state->next_signal_check.tv_nsec -= 1000 * 1000 * 1000;
    state->next_signal_check.tv_sec += 1;
  }
  return 1;
}

// Runs without the GIL, on the thread that made the library call. It takes the GIL back only when
// there is Python work to do, and returns non-zero to cancel the call once an exception has been
// stored.
static int on_progress(void* opaque, uint64_t done, uint64_t total, kovrel_stage stage) {
  call_state* state = opaque;
  // An exception is already waiting: ask again to stop, without taking the GIL or running Python
  // code that could replace it.
  if (state->failed) return 1;
  // This test needs no GIL, so a call without a progress callback costs one clock reading here
  // most of the time.
  if (state->progress == NULL && !signal_check_due(state)) return 0;
  // Python calls are allowed from here until PyEval_SaveThread below, and `state->tstate` is the
  // thread state that was saved at release.
  PyEval_RestoreThread(state->tstate);
  // Signal handlers run before the callback, so Ctrl-C is seen first and the callback is then
  // skipped. Off the main thread this call does nothing and returns 0.
  int failed = PyErr_CheckSignals() < 0;
  if (!failed && state->progress != NULL) {
    // The callback's return value is dropped: returning False does not cancel, raising does.
    PyObject* result = PyObject_CallFunction(state->progress, "sKK", stage_name(stage),
                                             (unsigned long long)done, (unsigned long long)total);
    failed = result == NULL;
    Py_XDECREF(result);
  }
  // The exception must be stored while the GIL is still held.
  if (failed) keep_exception(state);
  state->tstate = PyEval_SaveThread();
  return failed;
}

/* Makes the library's options for `opts` and starts `state` (GIL held).
 * Returns null with an exception set on failure. */
static kovrel_options* make_options(const call_options* opts, call_state* state) {
  // The address of `state` is installed as the callback's argument, so the struct must stay in
  // place until the options are freed.
  memset(state, 0, sizeof *state);
  state->progress = opts->progress != NULL && opts->progress != Py_None ? opts->progress : NULL;
  // Python runs signal handlers on its main thread, so on another thread, or when the main thread
  // is unknown, a callback just for signals would achieve nothing.
  state->watch_signals =
      state->progress == NULL && main_thread_ident != 0 &&
      PyThread_get_thread_ident() == main_thread_ident;
  kovrel_options* options = kovrel_options_create();
  if (options == NULL) {
    PyErr_NoMemory();
    return NULL;
  }
  // Each setting is applied only if those before it succeeded, so `status` keeps the first
  // failure.
  int status = kovrel_options_set_threads(options, opts->threads);
  if (status == KOVREL_OK && opts->check) status = kovrel_options_set_checksums(options, 1);
  if (status == KOVREL_OK && opts->best) {
    status = kovrel_options_set_effort(options, KOVREL_EFFORT_BEST);
  }
  if (status == KOVREL_OK && opts->memory != 0) {
    status = kovrel_options_set_memory_limit(options, opts->memory);
  }
  // With neither a callback nor signals to watch, nothing is installed and the library call runs
  // to its end without touching the GIL.
  if (status == KOVREL_OK && (state->progress != NULL || state->watch_signals)) {
    status = kovrel_options_set_progress(options, on_progress, state);
  }
  // The options are released here, so a caller that gets null must not call finish_call.
  if (status != KOVREL_OK) {
    kovrel_options_free(options);
    raise_status(status, NULL);
    return NULL;
  }
  return options;
}

/* Ends a call (GIL held): raises the callback's exception if there was one
 * and returns 1 then, else 0. */
static int finish_call(call_state* state, kovrel_options* options) {
  // Call this exactly once after the library returns, whatever its status, because it also frees
  // the options. When it returns 1 the callback's own exception is set, and the caller must not
  // raise one for the cancelled status on top of it.
  kovrel_options_free(options);
  if (!state->failed) return 0;
  restore_exception(state);
  return 1;
}

/* Converter for the `threads` keyword: a non-negative int. */
static int convert_threads(PyObject* obj, void* out) {
  // The error value is also a legal unsigned long, so PyErr_Occurred decides. A negative or
  // oversized int arrives as OverflowError and becomes ValueError; other errors, such as TypeError
  // for a string, pass through unchanged.
  unsigned long value = PyLong_AsUnsignedLong(obj);
  if (value == (unsigned long)-1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_SetString(PyExc_ValueError, "threads must be 0 (every core) or a positive count");
    }
    return 0;
  }
  // Where long has 64 bits, 2**32 fits it but not an unsigned int; the cast would turn it into 0,
  // which means every core.
  if (value > UINT_MAX) {
    PyErr_SetString(PyExc_ValueError, "threads is too large");
    return 0;
  }
  *(unsigned*)out = (unsigned)value;
  return 1;
}

/* Reads a non-negative int that fits 64 bits into *out; a negative or too
 * large one raises ValueError(`message`). Returns 0 with the exception set
 * on failure. */
static int read_uint64(PyObject* obj, const char* message, uint64_t* out) {
  // As in convert_threads, the all-ones value is both a valid number and the error mark, so the
  // pending exception tells them apart. Errors other than OverflowError keep their own type and
  // text.
  const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
  if (value == (unsigned long long)-1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) PyErr_SetString(PyExc_ValueError, message);
    return 0;
  }
  *out = (uint64_t)value;
  return 1;
}

/* Converter for the `memory` keyword: 0 (no limit) or a byte count of at
 * least KOVREL_MIN_MEMORY_LIMIT. */
static int convert_memory(PyObject* obj, void* out) {
  uint64_t value = 0;
  if (!read_uint64(obj, "memory must be 0 (no limit) or a byte count", &value)) return 0;
  // Checking the minimum here lets the message state it: 32 << 20 = 33554432 bytes. Zero is let
  // through because it means no limit.
  if (value != 0 && value < KOVREL_MIN_MEMORY_LIMIT) {
    PyErr_Format(PyExc_ValueError, "memory must be 0 (no limit) or at least %llu bytes",
                 (unsigned long long)KOVREL_MIN_MEMORY_LIMIT);
    return 0;
  }
  *(uint64_t*)out = value;
  return 1;
}

/* Converter for a size argument: a non-negative int that fits 64 bits. */
static int convert_size(PyObject* obj, void* out) {
  return read_uint64(obj, "a size must be a non-negative byte count", (uint64_t*)out);
}

/* ---- Inputs: a buffer or a file ------------------------------------ */

/* An input given as a bytes-like object or as a path. */
typedef struct {
  // Tells which fields hold resources: `fd` and `path` when set, `view` when clear. A struct of
  // zeros holds nothing and may be released again.
  int is_file;
  Py_buffer view;      /* a buffer input */
  int fd;              /* a file input, open for reading */
  PyObject* path;      /* a file input: its path as given (str or bytes) */
  // Kept here because the callback can return no more than failure to the library;
  // raise_for_inputs turns it into an OSError that names the file.
  int read_errno;      /* the first failed read's errno */
  // Its `opaque` points back at this same struct, so an input must not be copied or moved once it
  // is converted.
  kovrel_source source;
} input;

// Read-at callback over memory. For a 100-byte buffer, offset 90 with len 32 gives 10 bytes, and
// offset 100 or more gives 0. Comparing the offset first keeps size - offset from wrapping. It
// uses no Python calls, so it needs no GIL.
static int read_buffer(void* opaque, uint64_t offset, void* buf, size_t len, size_t* got) {
  const input* in = opaque;
  const uint64_t size = (uint64_t)in->view.len;
  *got = offset >= size ? 0 : (size_t)(size - offset < len ? size - offset : len);
  if (*got > 0) memcpy(buf, (const char*)in->view.buf + offset, *got);
  return 0;
}

// Read-at callback over a descriptor. The interface takes a short count to mean the end of the
// data, while pread may return less than asked for earlier than that, so the loop goes on until
// the buffer is full or pread returns 0.
static int read_file(void* opaque, uint64_t offset, void* buf, size_t len, size_t* got) {
  input* in = opaque;
  *got = 0;
  while (*got < len) {
    const ssize_t n = pread(in->fd, (char*)buf + *got, len - *got, (off_t)(offset + *got));
    // A signal interrupted the read before it got data; this is not a failure, and the same piece
    // is read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Only the first error is kept, so a later one cannot hide the cause.
      if (in->read_errno == 0) in->read_errno = errno;
      return 1;
    }
    if (n == 0) break;
    *got += (size_t)n;
  }
  return 0;
}

// Needs the GIL, as it drops Python references. The final memset clears is_file, fd and view, so a
// second release closes nothing; without it, a reused descriptor number could be closed by
// mistake.
static void input_release(input* in) {
  if (in->is_file) {
    if (in->fd >= 0) close(in->fd);
    Py_XDECREF(in->path);
  } else if (in->view.obj != NULL) {
    PyBuffer_Release(&in->view);
  }
  memset(in, 0, sizeof *in);
}

/* "O&" converter: a bytes-like object (the data itself), or a path (str or
 * os.PathLike) that is opened for reading. Registers its own cleanup. */
static int convert_input(PyObject* obj, void* out) {
  input* in = out;
  // Returning Py_CLEANUP_SUPPORTED makes the argument parser call the converter again with a null
  // object if a later argument fails.
  if (obj == NULL) {  /* cleanup after a later argument failed */
    input_release(in);
    return 1;
  }
  memset(in, 0, sizeof *in);
  // Buffers are tested before paths, which is why a bytes object counts as data here, although
  // os.fspath would accept it as a path.
  if (PyObject_CheckBuffer(obj)) {
    // PyBUF_SIMPLE asks for one contiguous run of bytes, which is what read_buffer and the
    // library's buffer calls need. An object that cannot give that raises its own error.
    if (PyObject_GetBuffer(obj, &in->view, PyBUF_SIMPLE) < 0) return 0;
    in->source.read_at = read_buffer;
    in->source.opaque = in;
    in->source.size = (uint64_t)in->view.len;
    return Py_CLEANUP_SUPPORTED;
  }
  PyObject* path = PyOS_FSPath(obj);
  if (path == NULL) {
    PyErr_Format(PyExc_TypeError, "expected a bytes-like object or a path, not '%.200s'",
                 Py_TYPE(obj)->tp_name);
    return 0;
  }
  PyObject* encoded = NULL;
  if (!PyUnicode_FSConverter(path, &encoded)) {
    Py_DECREF(path);
    return 0;
  }
  // From here the struct owns `path`, so the failure branches below clean up through
  // input_release.
  in->is_file = 1;
  in->path = path;
  int fd;
  struct stat st;
  // Opening a file can block, so other Python threads may run meanwhile. Nothing up to the end of
  // this block may touch Python objects except the bytes of `encoded`, which is held here.
  Py_BEGIN_ALLOW_THREADS
  fd = open(PyBytes_AS_STRING(encoded), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, &st) != 0) {
    // close may overwrite errno, so the value from fstat is saved for the exception below.
    const int saved = errno;
    close(fd);
    errno = saved;
    fd = -1;
  }
  Py_END_ALLOW_THREADS
  Py_DECREF(encoded);
  in->fd = fd;
  if (fd < 0) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    input_release(in);
    return 0;
  }
  // A directory can be opened read-only without an error, so it is turned away here, with the
  // errno a read would give.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    input_release(in);
    return 0;
  }
  in->source.read_at = read_file;
  in->source.opaque = in;
  // The size is taken once, at opening.
  in->source.size = (uint64_t)st.st_size;
  return Py_CLEANUP_SUPPORTED;
}

/* Raises for a failed call on inputs: the read error of a file as an
 * OSError naming it, else as raise_status with the files' paths. */
static void raise_for_inputs(int status, const input* old_in, const input* patch_in) {
  const input* sources[] = {old_in, patch_in};
  for (size_t i = 0; i < 2; ++i) {
    // A recorded read error takes precedence over the status, since it holds the real errno and
    // tells which file failed. The old file is looked at first.
    if (sources[i] != NULL && sources[i]->is_file && sources[i]->read_errno != 0) {
      errno = sources[i]->read_errno;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, sources[i]->path);
      return;
    }
  }
  // An input given as a buffer leaves its entry null, and the exception's filename is then None.
  // `old_in` may be null, as kovrel_info passes it, but `patch_in` must not be.
  call_paths paths = {{NULL, NULL, NULL, NULL}};
  if (old_in != NULL && old_in->is_file) paths.by_role[KOVREL_ROLE_OLD] = old_in->path;
  if (patch_in->is_file) paths.by_role[KOVREL_ROLE_PATCH] = patch_in->path;
  raise_status(status, &paths);
}

/* ---- Output sinks ---------------------------------------------------- */

/* Fills a buffer of the size the patch's header gives (no GIL needed). */
typedef struct {
  // Borrowed storage: the caller owns the bytes object behind it. `used` starts at 0 and does not
  // pass `size`.
  char* data;
  size_t size;
  size_t used;
} filling;

static int write_filling(void* opaque, const void* buf, size_t len) {
  filling* out = opaque;
  // Written as a subtraction because used + len could overflow, while used <= size keeps this side
  // from wrapping. Output beyond the announced size is refused before a byte is copied.
  if (len > out->size - out->used) return 1;
  memcpy(out->data + out->used, buf, len);
  out->used += len;
  return 0;
}

// Accepts and drops the output, so kovrel_test gets the library's full check of the patch without
// storing the new file.
static int write_nowhere(void* opaque, const void* buf, size_t len) {
  (void)opaque, (void)buf, (void)len;
  return 0;
}

/* ---- The calls ------------------------------------------------------- */

PyDoc_STRVAR(diff_doc,
"diff(old, new, *, threads=0, check=False, best=False, progress=None, memory=0)\n"
"--\n"
"\n"
"Return the patch that turns `old` into `new`.\n"
"\n"
"`old` and `new` are bytes-like objects (bytes, bytearray, memoryview,\n"
"mmap, ...), read in place without a copy; each may hold up to 2**62\n"
"bytes. Do not change them while the call runs.\n"
"\n"
"threads: how many threads the library may use; 0 means every core the\n"
"    process may run on. The patch never depends on it.\n"
"check: append the checksum trailer (sizes and SHA-256 digests of both\n"
"    files), so that patch() and file_patch() refuse a wrong old file.\n"
"best: spend more time for a smaller patch.\n"
"progress: callable(stage, done, total), called now and then on the calling\n"
"    thread; stage is 'sort', 'scan' or 'write'. An exception it raises\n"
"    cancels the call and is raised again from it.\n"
"memory: 0 (no limit), or the bytes of working memory the call may take,\n"
"    at least 32 MiB: the old file is then compared a window at a time,\n"
"    for inputs of any size, and the patch (in the same format) may be\n"
"    larger; best has no effect then. See estimate_memory().\n"
"\n"
"The GIL is released while the patch is made. Raises TooLargeError for an\n"
"input over the format's limits, MemoryError when memory runs out.");

// Holds both buffers for the whole call, makes the patch with the GIL released, then copies it
// into a bytes object. For a moment the patch therefore exists twice in memory.
static PyObject* kovrel_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"old", "new", "threads", "check", "best", "progress", "memory",
                             NULL};
  Py_buffer old_view, new_view;
  call_options opts = {0, 0, 0, NULL, 0};
  // The arguments after the dollar sign are keyword-only. If parsing fails, the parser has already
  // released a view it had filled, so the early return needs no cleanup.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*y*|$O&ppOO&:diff", keywords, &old_view,
                                   &new_view, convert_threads, &opts.threads, &opts.check,
                                   &opts.best, &opts.progress, convert_memory, &opts.memory)) {
    return NULL;
  }
  PyObject* result = NULL;
  call_state state;
  kovrel_options* options = make_options(&opts, &state);
  if (options != NULL) {
    uint8_t* patch = NULL;
    size_t patch_size = 0;
    int status;
    state.tstate = PyEval_SaveThread();
    status = kovrel_create_to_buffer(old_view.buf, (size_t)old_view.len, new_view.buf,
                                     (size_t)new_view.len, &patch, &patch_size, options);
    PyEval_RestoreThread(state.tstate);
    // The callback's exception comes first; the library's status is looked at only when there was
    // none.
    if (!finish_call(&state, options)) {
      if (status == KOVREL_OK) {
        result = PyBytes_FromStringAndSize((const char*)patch, (Py_ssize_t)patch_size);
      } else {
        raise_status(status, NULL);
      }
    }
    // Runs on each path: the pointer is null after a failure, which kovrel_free allows, and a
    // patch that finished despite a pending exception is released too.
    kovrel_free(patch);
  }
  PyBuffer_Release(&old_view);
  PyBuffer_Release(&new_view);
  return result;
}

PyDoc_STRVAR(patch_doc,
"patch(old, patch, *, threads=0, progress=None)\n"
"--\n"
"\n"
"Return the new bytes that `patch` rebuilds from `old`.\n"
"\n"
"`old` and `patch` are bytes-like objects, read in place without a copy.\n"
"threads and progress are as for diff(); stage is 'apply'.\n"
"\n"
"Raises CorruptPatchError for a malformed or damaged patch, and\n"
"WrongOldFileError when the patch carries checksums and `old` is not the\n"
"file it was made from. The GIL is released while the bytes are rebuilt.");

// Reads the header for the new size, then rebuilds straight into a bytes object of that size. If
// that object cannot be made, it falls back to a buffer that the library grows, followed by a
// copy.
static PyObject* kovrel_patch(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"old", "patch", "threads", "progress", NULL};
  Py_buffer old_view, patch_view;
  call_options opts = {0, 0, 0, NULL, 0};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*y*|$O&O:patch", keywords, &old_view,
                                   &patch_view, convert_threads, &opts.threads,
                                   &opts.progress)) {
    return NULL;
  }
  PyObject* result = NULL;
  call_state state;
  kovrel_options* options = make_options(&opts, &state);
  if (options == NULL) goto done;

  /* The new bytes go straight into the bytes object, sized by the header.
   * Its pages are only touched as they are written, so a damaged header
   * that claims a huge file costs address space, not memory; where even
   * that is refused, the library's growing buffer is used instead. */
  kovrel_patch_details details;
  input patch_in;
  // A plain copy of the view, used just to read the header. It owns nothing: patch_view is
  // released at `done`, and calling input_release on this struct as well would release the buffer
  // twice.
  memset(&patch_in, 0, sizeof patch_in);
  patch_in.view = patch_view;
  patch_in.source.read_at = read_buffer;
  patch_in.source.opaque = &patch_in;
  patch_in.source.size = (uint64_t)patch_view.len;
  int status = kovrel_patch_info(&patch_in.source, &details, sizeof details);
  // No callback has run yet, so there is no exception to restore and the options are freed
  // directly.
  if (status != KOVREL_OK) {
    kovrel_options_free(options);
    raise_status(status, NULL);
    goto done;
  }
  // A larger size cannot be expressed as a bytes length; `result` then stays null and the fallback
  // below is taken.
  if (details.new_size <= (uint64_t)PY_SSIZE_T_MAX) {
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)details.new_size);
    // The failed allocation is not an error yet, so its MemoryError is dropped before the fallback
    // runs.
    if (result == NULL) PyErr_Clear();
  }
  if (result != NULL) {
    // Writing into the bytes object without the GIL is possible because no other code has a
    // reference to it until it is returned.
    filling out = {PyBytes_AS_STRING(result), (size_t)details.new_size, 0};
    state.tstate = PyEval_SaveThread();
    status = kovrel_apply_buffers(old_view.buf, (size_t)old_view.len, patch_view.buf,
                                  (size_t)patch_view.len, write_filling, &out, options);
    PyEval_RestoreThread(state.tstate);
    // A success that left part of the object unfilled must not be returned, since those bytes were
    // never initialised.
    if (status == KOVREL_OK && out.used != out.size) status = KOVREL_ERROR_INTERNAL;
    // finish_call stands first so that it runs whatever the status. When it has raised the
    // callback's exception, the inner test keeps raise_status from replacing it.
    if (finish_call(&state, options) || status != KOVREL_OK) {
      Py_CLEAR(result);
      if (!PyErr_Occurred()) raise_status(status, NULL);
    }
  } else {
    // Here the memory follows the bytes that are really rebuilt, not the size that the header
    // claims.
    uint8_t* data = NULL;
    size_t size = 0;
    state.tstate = PyEval_SaveThread();
    status = kovrel_apply_to_buffer(old_view.buf, (size_t)old_view.len, patch_view.buf,
                                    (size_t)patch_view.len, &data, &size, options);
    PyEval_RestoreThread(state.tstate);
    if (!finish_call(&state, options)) {
      if (status == KOVREL_OK) {
        result = PyBytes_FromStringAndSize((const char*)data, (Py_ssize_t)size);
      } else {
        raise_status(status, NULL);
      }
    }
    kovrel_free(data);
  }
// Reached by falling through and by both early failures. Both views are held at this point, and
// `result` is null whenever an exception is set.
done:
  PyBuffer_Release(&old_view);
  PyBuffer_Release(&patch_view);
  return result;
}

PyDoc_STRVAR(test_doc,
"test(old, patch, *, threads=0, progress=None)\n"
"--\n"
"\n"
"Check that `patch` applies to `old`, keeping nothing of the result.\n"
"\n"
"Each of `old` and `patch` is a bytes-like object or a path (str or\n"
"os.PathLike; a bytes object is data, not a path). Files are read\n"
"piecewise, so memory stays bounded. Returns None when the patch applies\n"
"(its checksums included, if it carries them); raises as patch() does\n"
"otherwise, naming the file, and OSError (errno, filename) when a file\n"
"cannot be read.");

// Runs a complete application with a sink that discards the output, so the status alone decides
// between None and an exception.
static PyObject* kovrel_test(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"old", "patch", "threads", "progress", NULL};
  input old_in, patch_in;
  call_options opts = {0, 0, 0, NULL, 0};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|$O&O:test", keywords, convert_input,
                                   &old_in, convert_input, &patch_in, convert_threads,
                                   &opts.threads, &opts.progress)) {
    // The converters clean up after themselves: a failed one releases its own input, and those
    // that succeeded are called again with null.
    return NULL;
  }
  PyObject* result = NULL;
  call_state state;
  kovrel_options* options = make_options(&opts, &state);
  if (options != NULL) {
    int status;
    state.tstate = PyEval_SaveThread();
    // Two buffers take the direct call. As soon as one input is a file, both go through their
    // read-at sources, where read_buffer serves the one in memory.
    if (!old_in.is_file && !patch_in.is_file) {
      status = kovrel_apply_buffers(old_in.view.buf, (size_t)old_in.view.len, patch_in.view.buf,
                                    (size_t)patch_in.view.len, write_nowhere, NULL, options);
    } else {
      status = kovrel_apply(&old_in.source, &patch_in.source, write_nowhere, NULL, options);
    }
    PyEval_RestoreThread(state.tstate);
    if (!finish_call(&state, options)) {
      if (status == KOVREL_OK) {
        result = Py_NewRef(Py_None);
      } else {
        raise_for_inputs(status, &old_in, &patch_in);
      }
    }
  }
  // The release comes after raise_for_inputs, which still needs the paths and the recorded errno.
  input_release(&old_in);
  input_release(&patch_in);
  return result;
}

PyDoc_STRVAR(info_doc,
"info(patch)\n"
"--\n"
"\n"
"Return what `patch` holds, from its header and checksum trailer.\n"
"\n"
"`patch` is a bytes-like object or a path (str or os.PathLike); only the\n"
"header and the trailer are read. The dict has new_size, control_size,\n"
"diff_size, extra_size and patch_size (bytes), has_checksums (bool), and,\n"
"for a patch with checksums, old_size, old_sha256 and new_sha256 (32-byte\n"
"digests; None without checksums). The streams are not checked: test()\n"
"tells whether a patch is intact. Raises CorruptPatchError for a malformed\n"
"header or a damaged trailer.");

// Takes over the reference to `value` and accepts null, so a constructor's result can be passed in
// directly; its failure then shows up as -1 with the constructor's exception still set.
static int set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == NULL) return -1;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc;
}

static PyObject* kovrel_info(PyObject* self, PyObject* arg) {
  (void)self;
  input patch_in;
  // The converter is called directly here, not by the argument parser, so releasing the input on
  // the later paths is up to this function.
  if (!convert_input(arg, &patch_in)) return NULL;
  kovrel_patch_details d;
  memset(&d, 0, sizeof d);
  int status;
  Py_BEGIN_ALLOW_THREADS
  status = kovrel_patch_info(&patch_in.source, &d, sizeof d);
  Py_END_ALLOW_THREADS
  PyObject* result = NULL;
  if (status != KOVREL_OK) {
    raise_for_inputs(status, NULL, &patch_in);
  } else if ((result = PyDict_New()) != NULL) {
    const int sums = d.has_checksums != 0;
    // The chain stops at the first failure, and the remaining values are then not even created, so
    // none can leak. The partly filled dict is dropped below and the pending exception is
    // returned.
    if (set_item(result, "new_size", PyLong_FromUnsignedLongLong(d.new_size)) < 0 ||
        set_item(result, "control_size", PyLong_FromUnsignedLongLong(d.control_size)) < 0 ||
        set_item(result, "diff_size", PyLong_FromUnsignedLongLong(d.diff_size)) < 0 ||
        set_item(result, "extra_size", PyLong_FromUnsignedLongLong(d.extra_size)) < 0 ||
        set_item(result, "patch_size", PyLong_FromUnsignedLongLong(d.patch_size)) < 0 ||
        set_item(result, "has_checksums", PyBool_FromLong(sums)) < 0 ||
        set_item(result, "old_size",
                 sums ? PyLong_FromUnsignedLongLong(d.old_size) : Py_NewRef(Py_None)) < 0 ||
        set_item(result, "old_sha256",
                 sums ? PyBytes_FromStringAndSize((const char*)d.old_sha256, 32)
                      : Py_NewRef(Py_None)) < 0 ||
        set_item(result, "new_sha256",
                 sums ? PyBytes_FromStringAndSize((const char*)d.new_sha256, 32)
                      : Py_NewRef(Py_None)) < 0) {
      Py_CLEAR(result);
    }
  }
  input_release(&patch_in);
  return result;
}

/* ---- The file calls -------------------------------------------------- */

/* A path argument: `given` as os.fspath returns it (for messages and
 * OSError.filename), `encoded` in the file system's encoding. */
typedef struct {
  // Both are owned references. `given` keeps the caller's str or bytes form for messages, while
  // `encoded` holds the C string that the library gets.
  PyObject* given;
  PyObject* encoded;
} path_arg;

static void path_release(path_arg* path) {
  // Py_CLEAR leaves null behind, so releasing an argument that was not filled, or was released
  // before, does nothing.
  Py_CLEAR(path->given);
  Py_CLEAR(path->encoded);
}

// Serves twice, like convert_input: with an object it converts, and with null it undoes an earlier
// conversion because a later argument failed.
static int convert_path(PyObject* obj, void* out) {
  path_arg* path = out;
  if (obj == NULL) {
    path_release(path);
    return 1;
  }
  path->given = PyOS_FSPath(obj);
  if (path->given == NULL) return 0;
  if (!PyUnicode_FSConverter(path->given, &path->encoded)) {
    // A converter that fails is not called again for cleanup, so it has to drop `given` itself.
    Py_CLEAR(path->given);
    return 0;
  }
  return Py_CLEANUP_SUPPORTED;
}

typedef enum { FILE_DIFF, FILE_PATCH, FILE_PATCH_INPLACE } file_call;

/* The three file calls: the library writes the output safely (temporary
 * file, rename, links, owner and mode kept) and never leaves a partial file. */
static PyObject* run_file_call(file_call which, PyObject* args, PyObject* kwargs) {
  static char* diff_keywords[] = {"old_path", "new_path", "patch_path", "threads", "check",
                                  "best", "progress", "memory", NULL};
  static char* patch_keywords[] = {"old_path", "new_path", "patch_path", "threads", "progress",
                                   NULL};
  static char* inplace_keywords[] = {"path", "patch_path", "threads", "progress", NULL};
  // The entries start null so that path_release is valid on them whatever was filled in.
  path_arg old_path = {NULL, NULL}, new_path = {NULL, NULL}, patch_path = {NULL, NULL};
  call_options opts = {0, 0, 0, NULL, 0};
  int parsed;
  if (which == FILE_DIFF) {
    parsed = PyArg_ParseTupleAndKeywords(
        args, kwargs, "O&O&O&|$O&ppOO&:file_diff", diff_keywords, convert_path, &old_path,
        convert_path, &new_path, convert_path, &patch_path, convert_threads, &opts.threads,
        &opts.check, &opts.best, &opts.progress, convert_memory, &opts.memory);
  } else if (which == FILE_PATCH) {
    parsed = PyArg_ParseTupleAndKeywords(
        args, kwargs, "O&O&O&|$O&O:file_patch", patch_keywords, convert_path, &old_path,
        convert_path, &new_path, convert_path, &patch_path, convert_threads, &opts.threads,
        &opts.progress);
  } else {
    parsed = PyArg_ParseTupleAndKeywords(
        args, kwargs, "O&O&|$O&O:file_patch_inplace", inplace_keywords, convert_path,
        &old_path, convert_path, &patch_path, convert_threads, &opts.threads, &opts.progress);
    if (parsed) {
      // An in-place update is an ordinary application whose new path is the old one. The extra
      // references let the three releases at the end run the same way for each kind of call.
      new_path.given = Py_NewRef(old_path.given);
      new_path.encoded = Py_NewRef(old_path.encoded);
    }
  }
  if (!parsed) return NULL;

  PyObject* result = NULL;
  call_state state;
  kovrel_options* options = make_options(&opts, &state);
  if (options != NULL) {
    // These pointers lie inside the encoded bytes objects, which stay referenced until the
    // releases below, so they remain valid while the GIL is released.
    const char* old_c = PyBytes_AS_STRING(old_path.encoded);
    const char* new_c = PyBytes_AS_STRING(new_path.encoded);
    const char* patch_c = PyBytes_AS_STRING(patch_path.encoded);
    int status;
    state.tstate = PyEval_SaveThread();
    status = which == FILE_DIFF ? kovrel_create_file(old_c, new_c, patch_c, options)
                                : kovrel_apply_file(old_c, new_c, patch_c, options);
    PyEval_RestoreThread(state.tstate);
    if (!finish_call(&state, options)) {
      if (status == KOVREL_OK) {
        result = Py_NewRef(Py_None);
      } else {
        // The order follows kovrel_role: none, old, new, patch. In an in-place call, old and new
        // are the same object, so an error on either side names the same file.
        const call_paths paths = {{NULL, old_path.given, new_path.given, patch_path.given}};
        raise_status(status, &paths);
      }
    }
  }
  path_release(&old_path);
  path_release(&new_path);
  path_release(&patch_path);
  return result;
}

PyDoc_STRVAR(file_diff_doc,
"file_diff(old_path, new_path, patch_path, *, threads=0, check=False, best=False,\n"
"          progress=None, memory=0)\n"
"--\n"
"\n"
"Write the patch that turns the file `old_path` into `new_path` to\n"
"`patch_path`.\n"
"\n"
"Paths are str, bytes or os.PathLike. The patch is written to a temporary\n"
"file beside `patch_path` and renamed into place when complete: a failure\n"
"leaves no partial file and an existing patch as it was; a file with\n"
"several hard links is updated in place; owner, group and mode are kept.\n"
"A patch path that is the old or the new file is refused (kovrel.Error).\n"
"Options as for diff(); with memory, the files are read by position and\n"
"never whole. Raises OSError (errno, filename) when a file cannot\n"
"be read or written.");

static PyObject* kovrel_file_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_file_call(FILE_DIFF, args, kwargs);
}

PyDoc_STRVAR(file_patch_doc,
"file_patch(old_path, new_path, patch_path, *, threads=0, progress=None)\n"
"--\n"
"\n"
"Rebuild the file `new_path` from `old_path` and the patch `patch_path`.\n"
"\n"
"The new file is written as file_diff() writes its patch (temporary file,\n"
"rename, links, owner and mode), and only once the whole result has been\n"
"checked: a refused patch or old file leaves `new_path` as it was.\n"
"`old_path` may be `new_path` (see file_patch_inplace()). Raises\n"
"CorruptPatchError, WrongOldFileError (a patch with checksums, another old\n"
"file) and OSError (errno, filename) as the cases arise.");

static PyObject* kovrel_file_patch(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_file_call(FILE_PATCH, args, kwargs);
}

PyDoc_STRVAR(file_patch_inplace_doc,
"file_patch_inplace(path, patch_path, *, threads=0, progress=None)\n"
"--\n"
"\n"
"Update the file `path` with the patch `patch_path`: file_patch(path,\n"
"path, patch_path). The file is replaced whole when the new bytes are\n"
"complete and checked, or left as it was.");

static PyObject* kovrel_file_patch_inplace(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_file_call(FILE_PATCH_INPLACE, args, kwargs);
}

PyDoc_STRVAR(estimate_memory_doc,
"estimate_memory(old_size, new_size, *, threads=0, check=False, best=False,\n"
"                memory=0)\n"
"--\n"
"\n"
"Return (resident, address_space): the bytes of memory that diff() or\n"
"file_diff() of files of these sizes with these options would need at\n"
"most, as resident memory and as address space (thread stacks and\n"
"allocator arenas included). Known before any work, from the sizes alone;\n"
"an upper bound, close on unrelated files and about a third above the\n"
"need on similar ones. Raises UnsupportedError in a library built to\n"
"apply only.");

// Parses sizes in place of buffers and sets up options exactly as a real creation would, so
// threads, check, best and memory enter the estimate. The GIL stays held, as no file contents are
// involved.
static PyObject* kovrel_estimate_memory(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"old_size", "new_size", "threads", "check", "best", "memory",
                             NULL};
  uint64_t old_size = 0, new_size = 0;
  call_options opts = {0, 0, 0, NULL, 0};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|$O&ppO&:estimate_memory", keywords,
                                   convert_size, &old_size, convert_size, &new_size,
                                   convert_threads, &opts.threads, &opts.check, &opts.best,
                                   convert_memory, &opts.memory)) {
    return NULL;
  }
  // Needed by make_options alone: no thread state is saved here, so finish_call is not used and
  // the options are freed directly.
  call_state state;
  kovrel_options* options = make_options(&opts, &state);
  if (options == NULL) return NULL;
  uint64_t resident = 0, address_space = 0;
  const int status =
      kovrel_estimate_create_memory(old_size, new_size, options, &resident, &address_space);
  kovrel_options_free(options);
  if (status != KOVREL_OK) {
    raise_status(status, NULL);
    return NULL;
  }
  return Py_BuildValue("(KK)", (unsigned long long)resident, (unsigned long long)address_space);
}

/* ---- The module ------------------------------------------------------ */

static PyMethodDef methods[] = {
    {"diff", (PyCFunction)(void (*)(void))kovrel_diff, METH_VARARGS | METH_KEYWORDS, diff_doc},
    {"patch", (PyCFunction)(void (*)(void))kovrel_patch, METH_VARARGS | METH_KEYWORDS,
     patch_doc},
    {"file_diff", (PyCFunction)(void (*)(void))kovrel_file_diff, METH_VARARGS | METH_KEYWORDS,
     file_diff_doc},
    {"file_patch", (PyCFunction)(void (*)(void))kovrel_file_patch,
     METH_VARARGS | METH_KEYWORDS, file_patch_doc},
    {"file_patch_inplace", (PyCFunction)(void (*)(void))kovrel_file_patch_inplace,
     METH_VARARGS | METH_KEYWORDS, file_patch_inplace_doc},
    {"info", kovrel_info, METH_O, info_doc},
    {"estimate_memory", (PyCFunction)(void (*)(void))kovrel_estimate_memory,
     METH_VARARGS | METH_KEYWORDS, estimate_memory_doc},
    {"test", (PyCFunction)(void (*)(void))kovrel_test, METH_VARARGS | METH_KEYWORDS, test_doc},
    {NULL, NULL, 0, NULL},
};

// The size of -1 says that the module keeps its state in globals, here the exception classes and
// the main thread's ident, so it does not support sub-interpreters.
static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kovrel._kovrel",
    "The C half of the kovrel package; import kovrel instead.",
    -1,
    methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

/* Adds a new exception class `kovrel.<name>` deriving from `base`. */
static PyObject* add_exception(PyObject* module, const char* name, const char* doc,
                               PyObject* base) {
  // The longest name passed in, such as kovrel.CorruptPatchError, takes 24 characters and a
  // terminator. A name that did not fit would be cut short, not written past the end.
  char qualified[64];
  snprintf(qualified, sizeof qualified, "kovrel.%s", name);
  PyObject* type = PyErr_NewExceptionWithDoc(qualified, doc, base, NULL);
  if (type == NULL) return NULL;
  // This call adds a reference of its own and leaves ours alone, so on failure ours must be
  // dropped here.
  if (PyModule_AddObjectRef(module, name, type) < 0) {
    Py_DECREF(type);
    return NULL;
  }
  return type; /* the module's reference keeps it alive; this one is ours */
}

// Asks the threading module, since the import itself may run on another thread. On failure it
// returns 0, and make_options then installs no signal watch.
static unsigned long find_main_thread_ident(void) {
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == NULL) {
    PyErr_Clear();
    return 0;
  }
  PyObject* main_thread = PyObject_CallMethod(threading, "main_thread", NULL);
  Py_DECREF(threading);
  PyObject* ident = main_thread != NULL ? PyObject_GetAttrString(main_thread, "ident") : NULL;
  Py_XDECREF(main_thread);
  unsigned long value = ident != NULL ? PyLong_AsUnsignedLong(ident) : 0;
  Py_XDECREF(ident);
  // One test covers a failure in each step above. The error is cleared because a missing ident
  // must not make the import fail.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    value = 0;
  }
  return value;
}

PyMODINIT_FUNC PyInit__kovrel(void);

PyMODINIT_FUNC PyInit__kovrel(void) {
  PyObject* module = PyModule_Create(&module_def);
  if (module == NULL) return NULL;
  // Error has to be created first, as the other classes take it as their base. The chain stops at
  // the first failure, leaving its exception set for the import to report.
  if ((Error = add_exception(module, "Error",
                             "A kovrel call failed; `status` is the library's code, "
                             "`filename` the file concerned or None.",
                             PyExc_Exception)) == NULL ||
      (CorruptPatchError = add_exception(module, "CorruptPatchError",
                                         "The patch is malformed or damaged.", Error)) == NULL ||
      (WrongOldFileError = add_exception(
           module, "WrongOldFileError",
           "The old file is not the one the patch was made from (checksummed patches).",
           Error)) == NULL ||
      (TooLargeError = add_exception(module, "TooLargeError",
                                     "An input, or the patch, exceeds the format's limits.",
                                     Error)) == NULL ||
      (CancelledError = add_exception(module, "CancelledError", "The call was cancelled.",
                                      Error)) == NULL ||
      (UnsupportedError = add_exception(module, "UnsupportedError",
                                        "This build of the library lacks the operation.",
                                        Error)) == NULL ||
      PyModule_AddStringConstant(module, "library_version", kovrel_version_string()) < 0 ||
      PyModule_AddStringConstant(module, "header_version", KOVREL_VERSION_STRING) < 0) {
    Py_DECREF(module);
    return NULL;
  }
  // Set before the module is returned, and so before its functions can be called from it.
  main_thread_ident = find_main_thread_ident();
  return module;
}

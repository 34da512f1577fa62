// SPDX-License-Identifier: MIT
/* kovrel._kovrel: the Python binding of libkovrel, a client of kovrel.h only.
 *
 * Every call takes its inputs through the buffer protocol (no copy; the
 * export also keeps a bytearray from being resized meanwhile) and runs the
 * library with the GIL released. The library calls its callbacks on the
 * calling thread, so the progress callback and a file object's write take
 * the GIL back with the thread state saved at release. An exception raised
 * there (or a signal such as Ctrl-C) cancels the call and is raised again
 * once it returns. */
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
// raise_status picks this class for KOVREL_ERROR_CORRUPT_PATCH. Like the classes below it derives
// from Error, so a caller that catches Error catches it too.
static PyObject* CorruptPatchError;
static PyObject* WrongOldFileError;
static PyObject* TooLargeError;
// Raised when the progress callback returns False. An exception that the callback raises itself
// comes back as that exception instead, through restore_exception.
static PyObject* CallCancelledError;
static PyObject* UnsupportedError;
// raise_status does not produce this one: run_file_call raises it itself, before the library is
// asked to apply an in-place patch that carries no checksums.
static PyObject* UncheckedPatchError;

/* Ident of the interpreter's main thread, the only one that runs signal
 * handlers; 0 when unknown. */
static unsigned long main_thread_ident;

/* ---- Errors ---------------------------------------------------------- */

/* Raises `type(message)` with the attributes `status` and `filename`
 * (`filename` may be null: None). */
static void raise_kovrel(PyObject* type, int status, const char* what, PyObject* filename) {
  // %S formats the name with str(), so a str path gives "a.patch: corrupt patch" and a bytes path
  // gives "b'a.patch': corrupt patch".
  PyObject* message = filename != NULL ? PyUnicode_FromFormat("%S: %s", filename, what)
                                       : PyUnicode_FromString(what);
  // Each early return leaves the exception of the step that failed set, so the caller can return
  // NULL whether or not the intended exception could be built.
  if (message == NULL) return;
  // The instance is built here rather than by PyErr_SetObject, because the attributes have to be
  // set on it before it is raised.
  PyObject* exc = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (exc == NULL) return;
  PyObject* code = PyLong_FromLong(status);
  // These instance attributes hide the class attributes of the same names from add_exception: a
  // plain Error has the class status None, but an instance raised here carries the library's code.
  if (code == NULL || PyObject_SetAttrString(exc, "status", code) < 0 ||
      PyObject_SetAttrString(exc, "filename", filename != NULL ? filename : Py_None) < 0) {
    Py_XDECREF(code);
    Py_DECREF(exc);
    return;
  }
  Py_DECREF(code);
  // PyErr_SetObject takes its own reference to the instance, so ours is dropped right after.
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
}

/* The paths of a call by kovrel_role (index 1 old, 2 new, 3 patch); null
 * entries for inputs given as buffers. */
typedef struct {
  // The entries are borrowed from the caller, which must keep the path objects alive until
  // raise_status has returned. Entry 0 stays null in the tables built here.
  PyObject* by_role[4];
} call_paths;

/* Raises the exception for a call that returned `status`: the library's
 * class for it, OSError (errno, filename) for a failed system call, naming
 * the file of the role the library's error record gives. */
static void raise_status(int status, const call_paths* paths) {
  kovrel_error_info detail;
  memset(&detail, 0, sizeof detail);
  // The record is used only if it describes this very status; a record left by another failure
  // would name the wrong file. Zeroing it drops the role and the errno together, and the status
  // alone then decides the exception.
  if (kovrel_last_error(&detail, sizeof detail) != KOVREL_OK || detail.status != status) {
    memset(&detail, 0, sizeof detail);
  }
  PyObject* filename = NULL;
  // The range check also guards the array: a role outside it must not index the four entries of
  // by_role.
  if (paths != NULL && detail.role > KOVREL_ROLE_NONE && detail.role <= KOVREL_ROLE_PATCH) {
    filename = paths->by_role[detail.role];
  }
  // A corrupt patch can only concern the patch file, so its path is used even when the record
  // names no role.
  if (filename == NULL && paths != NULL && status == KOVREL_ERROR_CORRUPT_PATCH) {
    filename = paths->by_role[KOVREL_ROLE_PATCH];
  }
  // Without an errno an I/O status cannot become an OSError; it then falls through to the default
  // case below and is raised as a plain Error with the status name.
  if ((status == KOVREL_ERROR_IO || status == KOVREL_ERROR_READ || status == KOVREL_ERROR_WRITE) &&
      detail.sys_errno != 0) {
    errno = detail.sys_errno;
    // Python picks the OSError subclass from errno, for instance FileNotFoundError for ENOENT. A
    // null filename is accepted and leaves the attribute None.
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    return;
  }
  switch (status) {
    case KOVREL_ERROR_NO_MEMORY:
      // This is the built-in MemoryError, which is not an Error and carries no status attribute.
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
      raise_kovrel(CallCancelledError, status, "cancelled by the progress callback", filename);
      return;
    case KOVREL_ERROR_UNSUPPORTED:
      raise_kovrel(UnsupportedError, status, "not supported by this build of the library",
                   filename);
      return;
    case KOVREL_ERROR_INVALID_ARGUMENT:
      // The message is written to follow the file name, as in "a.patch: is the old or the new
      // file". It needs the patch path, so without one the general text below is used.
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

/* The keywords of a call, as given (null: not given), and their values. */
typedef struct {
  // The three raw arguments are borrowed from the argument parser and stay null when the keyword
  // is omitted. read_options turns them into the typed fields below, so that each has one range
  // check and one message for every call.
  PyObject* threads_arg;
  PyObject* memory_arg;
  PyObject* format_arg;
  unsigned threads;
  // check and best must be plain ints, because the parser's "p" format stores the truth value
  // through an int pointer.
  int check;
  int best;
  PyObject* progress; /* borrowed; null or None: none */
  // This is set by read_options to 0 or to at least KOVREL_MIN_MEMORY_LIMIT; no value between the
  // two gets through.
  uint64_t memory;    /* creation's memory limit in bytes; 0: none */
  int format;         /* a kovrel_format */
} call_options;

// Sets the defaults, and has to run before the arguments are parsed, since the parser leaves the
// variable of an omitted keyword untouched. `check` is 1 for the calls that have a check keyword
// and 0 for the others, which then never ask the library for checksums.
static void options_init(call_options* opts, int check) {
  memset(opts, 0, sizeof *opts);
  opts->check = check;
  opts->format = KOVREL_FORMAT_CLASSIC;
}

/* What the callbacks of one call share. */
typedef struct {
  PyObject* progress;     /* borrowed; null: signals only */
  // Each callback that takes the GIL restores this state and stores the one it saves on release.
  // The caller's final PyEval_RestoreThread therefore has to read this field and not a copy made
  // earlier.
  PyThreadState* tstate;  /* while the GIL is released */
  int watch_signals;      /* on the main thread without a progress callback */
  // Starts at zero, so the first report of a call is already due for a check.
  struct timespec next_signal_check;
  // Besides announcing the exception, this makes later callbacks of the same call return at once,
  // which protects the one already kept.
  int failed;        /* an exception is pending, raised once the call returns */
  int cancelled;     /* the progress callback returned False */
  int stage;         /* the stage last reported to the callback; 0: none yet */
  // The figures last told to the callback. report_stage and finish_call compare the two to see
  // whether a stage still needs its closing report.
  uint64_t stage_done, stage_total;
#if PY_VERSION_HEX >= 0x030C0000
  // An owned reference between keep_exception and restore_exception, null otherwise.
  PyObject* exc;
#else
  PyObject* exc_type;
  PyObject* exc_value;
  PyObject* exc_tb;
#endif
} call_state;

/* Moves the current exception into `state` / back (GIL held). */
static void keep_exception(call_state* state) {
  // The exception leaves the thread state here because the library still has to unwind with the
  // GIL released, and Python code must not run with an exception pending.
  state->failed = 1;
#if PY_VERSION_HEX >= 0x030C0000
  state->exc = PyErr_GetRaisedException();
#else
  PyErr_Fetch(&state->exc_type, &state->exc_value, &state->exc_tb);
#endif
}

// Both API variants take over the references, so the fields are cleared afterwards rather than
// released. Only finish_call uses this, once the library has returned and the caller is about to
// return NULL.
static void restore_exception(call_state* state) {
  state->failed = 0;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(state->exc);
  state->exc = NULL;
#else
  PyErr_Restore(state->exc_type, state->exc_value, state->exc_tb);
  state->exc_type = state->exc_value = state->exc_tb = NULL;
#endif
}

// Maps a stage to the string handed to the progress callback. The strings are static, so nobody
// has to free them.
static const char* stage_name(int stage) {
  switch (stage) {
    case KOVREL_STAGE_SORT: return "sort";
    case KOVREL_STAGE_SCAN: return "scan";
    case KOVREL_STAGE_WRITE: return "write";
    case KOVREL_STAGE_APPLY: return "apply";
  }
  // A stage value outside the cases still reaches the callback as a string.
  return "unknown";
}

/* Without a progress callback the GIL is taken for signals at most ten
 * times a second: often enough for Ctrl-C, rarely enough not to queue
 * behind busy Python threads. */
static int signal_check_due(call_state* state) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Compares seconds first and nanoseconds only on equal seconds, as the two fields together form
  // one time.
  if (now.tv_sec < state->next_signal_check.tv_sec ||
      (now.tv_sec == state->next_signal_check.tv_sec &&
       now.tv_nsec < state->next_signal_check.tv_nsec)) {
    return 0;
  }
  // The next check is counted from now and not from the previous deadline, so a long gap between
  // reports is not followed by a burst of checks.
  state->next_signal_check = now;
  state->next_signal_check.tv_nsec += 100 * 1000 * 1000;
  // Carries into the seconds to keep tv_nsec below one billion. From 5 s and 950000000 ns the sum
  // is 1050000000 ns, which becomes 6 s and 50000000 ns.
  if (state->next_signal_check.tv_nsec >= 1000 * 1000 * 1000) {
    state->next_signal_check.tv_nsec -= 1000 * 1000 * 1000;
    state->next_signal_check.tv_sec += 1;
  }
  return 1;
}

/* Calls progress(stage, done, total) (GIL held). Returns 0 to go on, 1 when
 * the callback raised (kept in `state`) or returned False. */
static int tell_progress(call_state* state, int stage, uint64_t done, uint64_t total) {
  // Recorded before the callback runs, so report_stage and finish_call see what was last
  // announced, even if the callback then stops the call.
  state->stage = stage;
  state->stage_done = done;
  state->stage_total = total;
  // The "K" format reads an unsigned long long from the variable arguments, hence the casts from
  // uint64_t.
  PyObject* result = PyObject_CallFunction(state->progress, "sKK", stage_name(stage),
                                           (unsigned long long)done, (unsigned long long)total);
  if (result == NULL) {
    keep_exception(state);
    return 1;
  }
  // Compares with the False object itself. A callback that returns nothing, or returns 0, lets the
  // call go on.
  const int stop = result == Py_False;
  Py_DECREF(result);
  if (stop) state->cancelled = 1;
  return stop;
}

/* The callback sees every stage begin with done = 0 and, once it is over,
 * end with done = total, whatever reports the library thinned out. */
static int report_stage(call_state* state, int stage, uint64_t done, uint64_t total) {
  // A change of stage can take up to three reports. If the last report was sort 5 of 10 and the
  // library now says scan 3 of 20, the callback gets (sort, 10, 10), (scan, 0, 20) and (scan, 3,
  // 20). Stage 0 means nothing was reported yet, so there is nothing to close.
  if (stage != state->stage) {
    if (state->stage != 0 && state->stage_done != state->stage_total &&
        tell_progress(state, state->stage, state->stage_total, state->stage_total)) {
      return 1;
    }
    // tell_progress records the new stage here, so the report at the end of this function
    // continues it instead of starting it again.
    if (done != 0 && tell_progress(state, stage, 0, total)) return 1;
  } else if (done == 0 && state->stage_done == 0 && total == state->stage_total) {
    return 0; /* the same beginning again */
  }
  return tell_progress(state, stage, done, total);
}

// The library calls this with the GIL released; a nonzero return asks it to cancel. It first rules
// out the cases that need no Python, then takes the GIL, looks for signals, passes the report on,
// and releases the GIL again.
static int on_progress(void* opaque, uint64_t done, uint64_t total, kovrel_stage stage) {
  call_state* state = opaque;
  // The library may report again while it unwinds. Answering without the GIL keeps the callback
  // from being called after it said stop, and a kept exception from being overwritten.
  if (state->failed || state->cancelled) return 1;
  // The rate limit applies only without a callback; with one, each report takes the GIL because
  // the callback wants to see it.
  if (state->progress == NULL && !signal_check_due(state)) return 0;
  PyEval_RestoreThread(state->tstate);
  // Runs pending signal handlers. Ctrl-C makes the default handler raise KeyboardInterrupt, which
  // shows as a negative result here. This comes before the callback, which must not be called with
  // an exception set.
  int stop = PyErr_CheckSignals() < 0;
  if (stop) {
    keep_exception(state);
  } else if (state->progress != NULL) {
    stop = report_stage(state, (int)stage, done, total);
  }
  // The saved state must go back into `state`, where the next callback and the end of the call
  // look for it.
  state->tstate = PyEval_SaveThread();
  return stop;
}

/* Makes the library's options for `opts` and starts `state` (GIL held).
 * Returns null with an exception set on failure. */
static kovrel_options* make_options(const call_options* opts, call_state* state) {
  // Clears what may be uninitialised stack memory, so the callbacks start with no failure, no
  // stage and no kept exception.
  memset(state, 0, sizeof *state);
  // An omitted keyword (null) and an explicit None mean the same from here on, so later code tests
  // for null alone.
  state->progress = opts->progress != NULL && opts->progress != Py_None ? opts->progress : NULL;
  if (state->progress != NULL && !PyCallable_Check(state->progress)) {
    PyErr_Format(PyExc_TypeError, "progress must be callable or None, not '%.200s'",
                 Py_TYPE(state->progress)->tp_name);
    return NULL;
  }
  // Python runs signal handlers on the main thread only, so on another thread the callback would
  // take the GIL for nothing. With a progress callback this flag is not needed, as on_progress
  // checks signals at each report anyway.
  state->watch_signals =
      state->progress == NULL && main_thread_ident != 0 &&
      PyThread_get_thread_ident() == main_thread_ident;
  kovrel_options* options = kovrel_options_create();
  if (options == NULL) {
    PyErr_NoMemory();
    return NULL;
  }
  int status = kovrel_options_set_threads(options, opts->threads);
  // Each setter runs only while the status is still good, so the first refusal is the one
  // reported. Settings left at their defaults are not passed at all.
  if (status == KOVREL_OK && opts->check) status = kovrel_options_set_checksums(options, 1);
  if (status == KOVREL_OK && opts->best) {
    status = kovrel_options_set_effort(options, KOVREL_EFFORT_BEST);
  }
  if (status == KOVREL_OK && opts->format != KOVREL_FORMAT_CLASSIC) {
    status = kovrel_options_set_format(options, opts->format);
  }
  if (status == KOVREL_OK && opts->memory != 0) {
    status = kovrel_options_set_memory_limit(options, opts->memory);
  }
  if (status == KOVREL_OK && (state->progress != NULL || state->watch_signals)) {
    // The options now hold a pointer to `state`. The caller's call_state must therefore stay where
    // it is until the library call has returned, and its tstate must be set before the call
    // starts.
    status = kovrel_options_set_progress(options, on_progress, state);
  }
  if (status != KOVREL_OK) {
    // On failure nothing is handed to the caller. On success the caller owns the options and
    // passes them on to finish_call, or frees them itself as the memory estimate does.
    kovrel_options_free(options);
    raise_status(status, NULL);
    return NULL;
  }
  return options;
}

/* Ends a call (GIL held) that returned `status`: raises the callback's
 * exception if there was one and returns 1 then; on success, gives the
 * callback the end of the last stage. Returns 0 when the caller goes on to
 * report `status`. */
static int finish_call(call_state* state, kovrel_options* options, int status) {
  // The options are freed here whatever the status, so a caller must neither use nor free them
  // after this call.
  kovrel_options_free(options);
  // Library reports may stop short of the end. If the last one was 90 of 100, the callback now
  // gets 100 of 100. A call that reported no stage gets no closing report.
  if (!state->failed && status == KOVREL_OK && state->progress != NULL && state->stage != 0 &&
      state->stage_done != state->stage_total) {
    // An exception raised by this last report still fails the call, although the library finished
    // its work: `failed` is set then and the exception is raised below.
    if (tell_progress(state, state->stage, state->stage_total, state->stage_total) &&
        !state->failed) {
      state->cancelled = 0; /* too late to cancel: the work is done */
    }
  }
  // A kept exception takes precedence over `status`, which in that case merely says that a
  // callback stopped the library.
  if (!state->failed) return 0;
  restore_exception(state);
  return 1;
}

/* ---- Keyword values -------------------------------------------------- */

/* Reads `obj` as an int from `low` to `high` into *out; anything else
 * raises TypeError or ValueError naming `what` and the range (`range`:
 * how the message states it). */
static int read_ranged(PyObject* obj, const char* what, const char* range, uint64_t low,
                       uint64_t high, uint64_t* out) {
  // bool is a subclass of int and passes, so True reads as 1. A float or a numeric string is
  // refused rather than converted.
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not '%.200s'", what,
                 Py_TYPE(obj)->tp_name);
    return 0;
  }
  // `overflow` becomes positive above the range of long long and negative below it, which
  // separates large unsigned values from impossible negative ones without an exception.
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (small == -1 && PyErr_Occurred()) return 0;
  uint64_t value = 0;
  // A negative number, whether it fits long long or not, leaves `fits` at 0 and ends in the range
  // message below.
  int fits = overflow == 0 && small >= 0;
  if (overflow > 0) {
    // Second try for values such as 2**63, too large for the signed type but valid here. For 2**64
    // this raises OverflowError, which is cleared so that the caller sees the ValueError with the
    // permitted range instead.
    value = PyLong_AsUnsignedLongLong(obj);
    if (value == (unsigned long long)-1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return 0;
      PyErr_Clear();
    } else {
      fits = 1;
    }
  } else if (fits) {
    value = (uint64_t)small;
  }
  // The range is tested only on a value that was really read; `value` is still 0 when `fits` is 0,
  // and 0 may well be inside the range.
  if (!fits || value < low || value > high) {
    PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", what, range, obj);
    return 0;
  }
  *out = value;
  return 1;
}

/* threads, memory and format of `opts`, from the objects given. */
static int read_options(call_options* opts) {
  uint64_t value = 0;
  // A keyword that was not given leaves the default from options_init in place. An explicit None
  // is not the same as leaving it out: it is not an int and raises TypeError.
  if (opts->threads_arg != NULL) {
    if (!read_ranged(opts->threads_arg, "threads",
                     "0 (every core) or a count up to 4294967295", 0, UINT_MAX, &value)) {
      return 0;
    }
    opts->threads = (unsigned)value;
  }
  if (opts->memory_arg != NULL) {
    static const char memory_range[] =
        "0 (no limit) or a byte count from 33554432 (32 MiB) to 18446744073709551615";
    // The text spells out the limit as digits, so a library header with another limit stops the
    // build instead of producing a wrong message.
    _Static_assert(KOVREL_MIN_MEMORY_LIMIT == 33554432, "the message names the limit");
    if (!read_ranged(opts->memory_arg, "memory", memory_range, 0, UINT64_MAX, &value)) return 0;
    // The permitted values are not one range: 0 is allowed, and so is anything from 32 MiB up.
    // read_ranged lets 1048576 (1 MiB) through, and this test refuses it with the same wording.
    if (value != 0 && value < KOVREL_MIN_MEMORY_LIMIT) {
      PyErr_Format(PyExc_ValueError, "memory must be %s, not %R", memory_range,
                   opts->memory_arg);
      return 0;
    }
    opts->memory = value;
  }
  if (opts->format_arg != NULL) {
    // Because the bounds are 1 and 2, the narrowing cast below cannot lose anything.
    if (!read_ranged(opts->format_arg, "format", "1 (classic) or 2", 1, 2, &value)) return 0;
    opts->format = (int)value;
  }
  return 1;
}

/* A size argument: an int from 0 to 2**64 - 1. */
static int read_size(PyObject* obj, const char* what, uint64_t* out) {
  return read_ranged(obj, what, "a byte count from 0 to 18446744073709551615", 0, UINT64_MAX,
                     out);
}

/* ---- Inputs: a buffer, a file or a stream ------------------------------ */

/* What an argument may be. Without IN_PATHS_ONLY, a bytes-like object is
 * data and a str or os.PathLike a path; with it, bytes are a path too. */
enum {
  // The flags combine, as in IN_PATH | IN_STREAM. Data in memory has no flag of its own: it is
  // accepted unless IN_PATHS_ONLY is set.
  IN_PATH = 1,        /* str or os.PathLike: a file, opened for reading */
  IN_STREAM = 2,      /* an object with read(): a readable binary file */
  IN_PATHS_ONLY = 4,  /* the file calls: str, bytes or os.PathLike only */
};

/* An input given as data in memory, or as a file read by position. */
typedef struct {
  // 0 means that `view` holds the data, 1 that `fd` and `base` do. input_load turns the second
  // form into the first.
  int is_file;
  // A non-null view.obj marks an export that is held and has to be released.
  Py_buffer view;      /* the data: the caller's buffer or `owned`'s */
  PyObject* owned;     /* bytes read from a stream or a whole file */
  // Owned by this input and closed by input_release. For a stream it is a duplicate, so the
  // caller's file object keeps its own descriptor.
  int fd;              /* a file input, open for reading; -1: none */
  uint64_t base;       /* a file input: where its data starts */
  PyObject* path;      /* a file input: its path as given (str or bytes); null for a stream */
  // Reads happen with the GIL released, where no exception can be raised, so the errno waits here
  // for raise_for_inputs or input_load.
  int read_errno;      /* the first failed read's errno */
  // Its opaque pointer refers back to this struct, so an input must not be copied or moved once it
  // has been converted.
  kovrel_source source;
} input;

// The kovrel_source reader for data in memory. It touches no Python object state beyond the
// exported buffer, so it works without the GIL. With 10 bytes of data, a request for 5 at offset 8
// gives 2, and one at offset 12 gives 0 with success.
static int read_buffer(void* opaque, uint64_t offset, void* buf, size_t len, size_t* got) {
  const input* in = opaque;
  const uint64_t size = (uint64_t)in->view.len;
  *got = offset >= size ? 0 : (size_t)(size - offset < len ? size - offset : len);
  // An empty buffer may have a null address, so nothing is copied for a count of 0.
  if (*got > 0) memcpy(buf, (const char*)in->view.buf + offset, *got);
  return 0;
}

/* pread until `len` bytes or the end; the first errno is kept. */
static int read_file(void* opaque, uint64_t offset, void* buf, size_t len, size_t* got) {
  input* in = opaque;
  *got = 0;
  // An offset at or past the end is an empty read and no error; the subtraction in the next line
  // also relies on this check.
  if (offset >= in->source.size) return 0;
  // Limits the request to the size noted when the input was opened. In a source of 100 bytes, 32
  // bytes wanted at offset 90 become 10. A file that grows meanwhile is not read beyond that size.
  if (len > in->source.size - offset) len = (size_t)(in->source.size - offset);
  while (*got < len) {
    // pread takes the position as an argument, so the offset that a duplicated descriptor shares
    // with the caller's stream does not move. With base 100, offset 20 and 5 bytes already read,
    // it reads at 125.
    const ssize_t n =
        pread(in->fd, (char*)buf + *got, len - *got, (off_t)(in->base + offset + *got));
    // A read interrupted by a signal is repeated; the signal itself is dealt with when on_progress
    // next checks.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Later errors do not replace the first one, which is closest to the cause.
      if (in->read_errno == 0) in->read_errno = errno;
      return 1;
    }
    // The file ended before its noted size, so it was shortened meanwhile. The caller gets a short
    // count with success and has to compare it itself, as input_load does.
    if (n == 0) break;
    *got += (size_t)n;
  }
  return 0;
}

// Gives back whatever the input holds, at any stage of its conversion, and leaves it as input_init
// would. A second call therefore does nothing. It needs the GIL, and must come after the last
// library call that reads the source.
static void input_release(input* in) {
  if (in->fd >= 0) close(in->fd);
  Py_CLEAR(in->path);
  // The export goes first, then our reference to the bytes object it may be an export of.
  if (in->view.obj != NULL) PyBuffer_Release(&in->view);
  Py_CLEAR(in->owned);
  memset(in, 0, sizeof *in);
  // Zeroing alone would leave descriptor 0, a valid one that the next release would close.
  in->fd = -1;
}

// Must run on an input before input_release may see it: in zeroed memory fd would be 0, and the
// release would close standard input.
static void input_init(input* in) {
  memset(in, 0, sizeof *in);
  in->fd = -1;
}

/* Takes `data` (a new reference to a bytes-like object) as the input's data. */
static int input_from_owned(input* in, PyObject* data) {
  // Stored before the export is attempted, so the reference is the input's even on failure and
  // input_release drops it. Callers must not release `data` after this call in either case.
  in->owned = data;
  if (PyObject_GetBuffer(data, &in->view, PyBUF_SIMPLE) < 0) return 0;
  in->is_file = 0;
  in->source.read_at = read_buffer;
  in->source.opaque = in;
  in->source.size = (uint64_t)in->view.len;
  return 1;
}

/* Opens `encoded` (a path in the file system's encoding) for reading. */
static int input_open(input* in, PyObject* given, PyObject* encoded) {
  // `given` is kept for messages and OSError.filename, while `encoded` is needed only for the open
  // call. The path is stored before opening, and input_release drops it if that fails.
  in->path = Py_NewRef(given);
  int fd;
  struct stat st;
  Py_BEGIN_ALLOW_THREADS
  fd = open(PyBytes_AS_STRING(encoded), O_RDONLY | O_CLOEXEC);
  // fstat runs in the same block without the GIL, as it too may wait on a slow file system.
  // close() may change errno, so the value that explains the failure is saved around it.
  if (fd >= 0 && fstat(fd, &st) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    fd = -1;
  }
  Py_END_ALLOW_THREADS
  if (fd >= 0 && S_ISDIR(st.st_mode)) {
    // A directory can be opened for reading, and the failure would only show at the first read.
    // Refusing it here gives IsADirectoryError with the path.
    close(fd);
    fd = -1;
    errno = EISDIR;
  }
  if (fd < 0) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, given);
    return 0;
  }
  in->fd = fd;
  in->is_file = 1;
  in->source.read_at = read_file;
  in->source.opaque = in;
  // The size is fixed at this point, and read_file holds to it for the life of the input.
  in->source.size = (uint64_t)st.st_size;
  return 1;
}

/* A stream that is a regular file positioned somewhere (open(path, "rb"))
 * is read by position from there without a copy; any other is read to its
 * end. Returns 1 when done, 0 with an exception. */
static int input_from_stream(input* in, PyObject* stream, const char* what) {
  PyObject* fileno = PyObject_CallMethod(stream, "fileno", NULL);
  PyObject* position = fileno != NULL ? PyObject_CallMethod(stream, "tell", NULL) : NULL;
  // A missing or failing fileno() or tell() is no error for the caller. It only means that the
  // stream cannot be read by position, and the read() way below is taken.
  if (position == NULL) PyErr_Clear();
  const int fd = fileno != NULL && position != NULL ? PyObject_AsFileDescriptor(fileno) : -1;
  // The -1 stands both for a missing position and for one that is no usable integer; either way
  // the test below fails.
  const long long at = position != NULL ? PyLong_AsLongLong(position) : -1;
  Py_XDECREF(fileno);
  Py_XDECREF(position);
  if (PyErr_Occurred()) PyErr_Clear();
  struct stat st;
  if (fd >= 0 && at >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at <= st.st_size) {
    // The input gets its own descriptor, so closing it later leaves the stream open. The lower
    // bound 3 keeps the duplicate off the standard descriptors 0 to 2, and close-on-exec keeps it
    // out of child processes.
    in->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (in->fd < 0) return PyErr_SetFromErrno(PyExc_OSError), 0;
    in->is_file = 1;
    in->base = (uint64_t)at;
    in->source.read_at = read_file;
    in->source.opaque = in;
    // Offsets count from the stream's position: a file of 1000 bytes that stands at 200 gives base
    // 200 and size 800. A position at the very end gives an empty source.
    in->source.size = (uint64_t)(st.st_size - at);
    return 1;
  }
  // Reads the whole rest of the stream at once, so memory use here grows with the stream.
  PyObject* data = PyObject_CallMethod(stream, "read", NULL);
  if (data == NULL) return 0;
  // A file opened in text mode returns str and lands here, as does a stream whose read() returns
  // None.
  if (!PyObject_CheckBuffer(data) || PyUnicode_Check(data)) {
    PyErr_Format(PyExc_TypeError, "%s: read() must return a bytes-like object, not '%.200s'",
                 what, Py_TYPE(data)->tp_name);
    Py_DECREF(data);
    return 0;
  }
  return input_from_owned(in, data);
}

/* Converts argument `what` of `call` (e.g. "diff() argument 'new'") into
 * *in as `accepted` allows. Returns 1, or 0 with an exception that names
 * the argument; the input is released by input_release in either case. */
static int convert_input(PyObject* obj, const char* what, int accepted, input* in) {
  // Done before anything can fail, so a caller may pass an uninitialised input and release it
  // whatever the result.
  input_init(in);
  // The buffer test comes first, so bytes are data in the data calls. A str has no buffer and goes
  // on to the path test. With IN_PATHS_ONLY this branch is skipped and bytes become a path.
  if (!(accepted & IN_PATHS_ONLY) && PyObject_CheckBuffer(obj)) {
    // A simple export must be contiguous, so memoryview(data)[::2] is refused. The TypeError set
    // below replaces the exporter's own exception so that the argument is named.
    if (PyObject_GetBuffer(obj, &in->view, PyBUF_SIMPLE) < 0) {
      PyErr_Format(PyExc_TypeError, "%s must be a contiguous bytes-like object", what);
      return 0;
    }
    in->source.read_at = read_buffer;
    in->source.opaque = in;
    in->source.size = (uint64_t)in->view.len;
    return 1;
  }
  if ((accepted & (IN_PATH | IN_PATHS_ONLY)) &&
      (PyUnicode_Check(obj) || PyObject_HasAttrString(obj, "__fspath__") ||
       ((accepted & IN_PATHS_ONLY) && PyBytes_Check(obj)))) {
    // Turns a path-like object into the str or bytes it stands for; str and bytes come back
    // unchanged. This form is what later appears as the exception's filename.
    PyObject* given = PyOS_FSPath(obj);
    PyObject* encoded = NULL;
    // Encodes a str for the file system and refuses an embedded null character, at which the C
    // functions would otherwise cut the path short.
    if (given == NULL || !PyUnicode_FSConverter(given, &encoded)) {
      Py_XDECREF(given);
      return 0;
    }
    const int ok = input_open(in, given, encoded);
    // input_open took its own reference to `given` and has finished with `encoded`, so both are
    // dropped whether or not it succeeded.
    Py_DECREF(given);
    Py_DECREF(encoded);
    return ok;
  }
  if ((accepted & IN_STREAM) && PyObject_HasAttrString(obj, "read")) {
    return input_from_stream(in, obj, what);
  }
  // The wording follows the flags, so the message offers just the kinds this argument accepts.
  const char* kinds = (accepted & IN_PATHS_ONLY) ? "str, bytes or os.PathLike"
                      : (accepted & IN_PATH) && (accepted & IN_STREAM)
                          ? "a bytes-like object, a readable binary file or a path"
                      : (accepted & IN_PATH)   ? "a bytes-like object or a path"
                      : (accepted & IN_STREAM) ? "a bytes-like object or a readable binary file"
                                               : "a bytes-like object";
  PyErr_Format(PyExc_TypeError, "%s must be %s, not '%.200s'", what, kinds,
               Py_TYPE(obj)->tp_name);
  return 0;
}

/* Reads a file input whole into memory (creation holds its inputs there):
 * the input is then data. Returns 0 with an exception on failure. */
static int input_load(input* in) {
  // Data in memory needs no work, so callers may call this on an input of either kind, or twice on
  // the same one.
  if (!in->is_file) return 1;
  // A bytes object cannot be longer than PY_SSIZE_T_MAX, and the cast below would turn a larger
  // size negative.
  if (in->source.size > (uint64_t)PY_SSIZE_T_MAX) {
    raise_kovrel(TooLargeError, KOVREL_ERROR_TOO_LARGE, "too large", in->path);
    return 0;
  }
  // The contents are uninitialised until read_file fills them. No other code has seen the object
  // yet, which is why it may be written to, and with the GIL released.
  PyObject* data = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)in->source.size);
  if (data == NULL) return 0;
  size_t got = 0;
  int failed;
  Py_BEGIN_ALLOW_THREADS
  failed = read_file(in, 0, PyBytes_AS_STRING(data), (size_t)in->source.size, &got);
  Py_END_ALLOW_THREADS
  if (failed || got != in->source.size) {
    Py_DECREF(data);
    // A short count comes without an errno, since the file just ended early, so EIO stands in for
    // it.
    errno = failed ? in->read_errno : EIO;
    if (in->path != NULL) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, in->path);
    } else {
      PyErr_SetFromErrno(PyExc_OSError);
    }
    return 0;
  }
  // With the bytes in memory the descriptor has no further use, and an Index would otherwise keep
  // it open for its whole life. `path` stays, for later messages.
  close(in->fd);
  in->fd = -1;
  // Switches the input over to `data`: is_file becomes 0 and the source reads from the buffer.
  return input_from_owned(in, data);
}

/* Raises for a failed call on inputs: the read error of a file as an
 * OSError naming it, else as raise_status with the files' paths. */
static void raise_for_inputs(int status, const input* old_in, const input* patch_in) {
  const input* sources[] = {old_in, patch_in};
  for (size_t i = 0; i < 2; ++i) {
    // The errno kept by read_file comes first, because it is the system error that made the
    // library give up. The old file is looked at before the patch.
    if (sources[i] != NULL && sources[i]->is_file && sources[i]->read_errno != 0) {
      errno = sources[i]->read_errno;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError,
                                           sources[i]->path ? sources[i]->path : Py_None);
      return;
    }
  }
  // Only inputs given by path have a name to offer. For buffers and streams the entry stays null,
  // and the exception's filename is then None.
  call_paths paths = {{NULL, NULL, NULL, NULL}};
  if (old_in != NULL && old_in->path != NULL) paths.by_role[KOVREL_ROLE_OLD] = old_in->path;
  if (patch_in != NULL && patch_in->path != NULL) {
    paths.by_role[KOVREL_ROLE_PATCH] = patch_in->path;
  }
  raise_status(status, &paths);
}

/* ---- Outputs ----------------------------------------------------------- */

/* Fills a buffer of the size the patch's header gives (no GIL needed). */
typedef struct {
  // Points into a bytes object made beforehand with the GIL held; writing there afterwards needs
  // neither the GIL nor an allocation.
  char* data;
  size_t size;
  size_t used;
} filling;

static int write_filling(void* opaque, const void* buf, size_t len) {
  filling* out = opaque;
  // The subtraction cannot wrap, as `used` never exceeds `size`. With size 100 and 90 used, a
  // write of 16 is refused, so a patch that yields more than its header says cannot run past the
  // object.
  if (len > out->size - out->used) return 1;
  memcpy(out->data + out->used, buf, len);
  out->used += len;
  return 0;
}

// The output of the verify calls: it accepts everything, so the library does all its rebuilding
// and checking while nothing is stored.
static int write_nowhere(void* opaque, const void* buf, size_t len) {
  (void)opaque, (void)buf, (void)len;
  return 0;
}

/* A growing buffer of the output whose size is not known ahead. */
typedef struct {
  char* data;
  size_t size;
  size_t capacity;
} growing;

static int write_growing(void* opaque, const void* buf, size_t len) {
  growing* out = opaque;
  // Compares the free space rather than the sum of both sizes, which could overflow.
  if (len > out->capacity - out->size) {
    // Grows by doubling, so the copying stays proportional to the output. A first write of 70000
    // bytes starts at 65536 and doubles once to 131072.
    size_t capacity = out->capacity < 65536 ? 65536 : out->capacity;
    while (capacity - out->size < len) {
      // Another doubling would overflow size_t, so this counts as running out of memory.
      if (capacity > SIZE_MAX / 2) return 1;
      capacity *= 2;
    }
    // The raw allocator is the one that may be used without the GIL. If it fails, the old block is
    // still valid and stays in `data`, where the caller frees it.
    char* grown = PyMem_RawRealloc(out->data, capacity);
    if (grown == NULL) return 1;
    out->data = grown;
    out->capacity = capacity;
  }
  memcpy(out->data + out->size, buf, len);
  out->size += len;
  return 0;
}

/* A writable binary file object the output goes to as it comes. */
typedef struct {
  // Borrowed from the call's arguments, which live until the call returns.
  PyObject* file;
  call_state* state;
} stream_output;

/* Hands buf[0..len) to file.write (GIL taken), again for what a raw file
 * did not take; an exception is kept for the caller. */
static int write_stream(void* opaque, const void* buf, size_t len) {
  stream_output* out = opaque;
  call_state* state = out->state;
  // Once an exception is kept, nothing more is written. Without this a later write could raise a
  // second exception over the first.
  if (state->failed) return 1;
  PyEval_RestoreThread(state->tstate);
  int failed = 0;
  for (size_t done = 0; done < len && !failed;) {
    // The file object gets a bytes copy, so one that keeps the chunk does not hold on to the
    // library's buffer. After a partial write the rest is copied afresh.
    PyObject* chunk = PyBytes_FromStringAndSize((const char*)buf + done, (Py_ssize_t)(len - done));
    PyObject* result = chunk != NULL ? PyObject_CallMethod(out->file, "write", "O", chunk) : NULL;
    Py_XDECREF(chunk);
    if (result == NULL) {
      failed = 1;
      break;
    }
    // None counts as everything taken, which suits simple file-like objects that return nothing.
    // Otherwise the count decides: if write() takes 4 of 10 bytes, the next round offers the
    // remaining 6.
    const Py_ssize_t n = result == Py_None ? (Py_ssize_t)(len - done)
                                           : PyLong_AsSsize_t(result);
    Py_DECREF(result);
    if (n < 0 || (size_t)n > len - done) {
      // A negative count or one beyond the chunk sets no exception by itself, while a result that
      // is no int already has one from the conversion.
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_OSError, "output: write() returned an impossible count");
      }
      failed = 1;
    } else if (n == 0) {
      // Going on after a count of 0 would offer the same bytes again without end.
      PyErr_SetString(PyExc_OSError, "output: write() took no bytes");
      failed = 1;
    } else {
      done += (size_t)n;
    }
  }
  // Has to happen while the GIL is still held, so before the state is saved again below.
  if (failed) keep_exception(state);
  state->tstate = PyEval_SaveThread();
  return failed;
}

/* Checks that `output` (not None) has a write method. */
static int check_output(PyObject* output, const char* call) {
  // Null (keyword omitted) and None both choose the result as bytes. The callers run this check
  // before they convert any input, so a wrong output costs no file access.
  if (output == NULL || output == Py_None) return 1;
  if (PyObject_HasAttrString(output, "write")) return 1;
  PyErr_Format(PyExc_TypeError,
               "%s() argument 'output' must be a writable binary file or None, not '%.200s'",
               call, Py_TYPE(output)->tp_name);
  return 0;
}

/* ---- Creation ---------------------------------------------------------- */

/* Where a call's output goes: a file object, or a buffer returned as bytes. */
typedef struct {
  // Also tells output_result and run_create which of the two members below is in use.
  PyObject* file; /* borrowed; null: the buffer */
  stream_output stream;
  growing buffer;
  kovrel_write_fn write;
  void* opaque;
} call_output;

// Chooses the write callback and its opaque pointer. The pointer refers to a member of *out, so
// *out must stay in place during the library call. The struct is zeroed first, which gives the
// buffer a null block that can be reallocated and freed.
static void output_start(call_output* out, PyObject* file, call_state* state) {
  memset(out, 0, sizeof *out);
  if (file != NULL && file != Py_None) {
    out->file = file;
    out->stream.file = file;
    out->stream.state = state;
    out->write = write_stream;
    out->opaque = &out->stream;
  } else {
    out->write = write_growing;
    out->opaque = &out->buffer;
  }
}

/* The call's result (GIL held): None for a file, else the bytes. */
static PyObject* output_result(call_output* out) {
  if (out->file != NULL) return Py_NewRef(Py_None);
  // Copies the buffer; the block stays with the caller, which frees it. If the library wrote
  // nothing, the size is 0 and the result is empty bytes.
  return PyBytes_FromStringAndSize(out->buffer.data, (Py_ssize_t)out->buffer.size);
}

/* Makes the patch of old_in (or `index`'s old file) and new_in with `opts`
 * into `output` (None: returned as bytes). Without a memory limit the
 * inputs are loaded into memory as kovrel_create needs them; with one, files
 * are read by position. */
static PyObject* run_create(const kovrel_index* index, input* old_in, input* new_in,
                            const call_options* opts, PyObject* output) {
  // Reading by position needs a memory limit and at least one file. Two buffers are already in
  // memory, so they take the direct call even with a limit. An index takes the new file as a
  // buffer, so there a file is loaded whatever the limit.
  const int by_position =
      index == NULL && opts->memory != 0 && (old_in->is_file || new_in->is_file);
  // The index's old file was loaded when the index was made, so input_load returns at once for it.
  if (!by_position && ((old_in != NULL && !input_load(old_in)) || !input_load(new_in))) {
    return NULL;
  }
  call_state state;
  kovrel_options* options = make_options(opts, &state);
  if (options == NULL) return NULL;
  call_output out;
  output_start(&out, output, &state);
  int status;
  // From here until the restore no Python object may be touched except inside the callbacks, which
  // take the GIL through state.tstate.
  state.tstate = PyEval_SaveThread();
  if (index != NULL) {
    status = kovrel_index_create_patch(index, new_in->view.buf, (size_t)new_in->view.len,
                                       out.write, out.opaque, options);
  } else if (by_position) {
    // One of the two may still be a buffer here; its source then reads through read_buffer.
    status = kovrel_create_sources(&old_in->source, &new_in->source, out.write, out.opaque,
                                   options);
  } else {
    status = kovrel_create(old_in->view.buf, (size_t)old_in->view.len, new_in->view.buf,
                           (size_t)new_in->view.len, out.write, out.opaque, options);
  }
  // Uses the state's field and not a local copy, because the callbacks replace it each time they
  // release the GIL.
  PyEval_RestoreThread(state.tstate);
  PyObject* result = NULL;
  // If finish_call has raised a callback's or the output file's exception, `status` is not looked
  // at and the result stays NULL.
  if (!finish_call(&state, options, status)) {
    if (status == KOVREL_OK) {
      result = output_result(&out);
    } else if (status == KOVREL_ERROR_WRITE && out.file == NULL) {
      PyErr_NoMemory(); /* the only way the buffer fails */
    } else {
      raise_for_inputs(status, old_in, NULL);
    }
  }
  // Needed on every path that gets here: the buffer may hold partial output after a failure. For a
  // file output it is null.
  PyMem_RawFree(out.buffer.data);
  return result;
}

#define CREATE_OPTIONS_DOC \
"threads: how many threads the library may use; 0 means every core the\n" \
"    process may run on. The patch never depends on it.\n" \
"check: True (the default) appends the checksum trailer (sizes and SHA-256\n" \
"    digests of both files), so that every application refuses a wrong old\n" \
"    file; False writes the plain format, which records nothing of the old\n" \
"    file (the command's default bytes).\n" \
"best: spend more time for a smaller patch.\n" \
"progress: callable(stage, done, total), called now and then on the calling\n" \
"    thread; stage is 'sort', 'scan' or 'write', each beginning with done 0\n" \
"    and ending with done == total. Returning False cancels the call\n" \
"    (CallCancelledError); an exception it raises cancels the call and is\n" \
"    raised again from it.\n" \
"memory: 0 (no limit), or the bytes of working memory the call may take,\n" \
"    at least 32 MiB: the old file is then compared a window at a time,\n" \
"    for inputs of any size, and the patch (in the same format) may be\n" \
"    larger; best has no effect then. See estimate_memory().\n" \
"format: 1, the classic format every reader applies, or 2, this library's\n" \
"    own (UnsupportedError where the library lacks it).\n" \
"output: None to return the patch as bytes, or a writable binary file\n" \
"    object that gets it (the call then returns None).\n"

PyDoc_STRVAR(diff_doc,
"diff(old, new, *, threads=0, check=True, best=False, progress=None, memory=0,\n"
"     format=1, output=None)\n"
"--\n"
"\n"
"Return the patch that turns `old` into `new`.\n"
"\n"
"`old` is a bytes-like object (bytes, bytearray, memoryview, mmap, ...),\n"
"read in place without a copy, or a path (str or os.PathLike); `new` a\n"
"bytes-like object or a readable binary file object, read to its end. Each\n"
"may hold up to 2**62 bytes; do not change them while the call runs.\n"
"\n"
CREATE_OPTIONS_DOC
"\n"
"The GIL is released while the patch is made. Raises TooLargeError for an\n"
"input over the format's limits, MemoryError when memory runs out.");

/* Parses the creation keywords that follow the inputs. */
#define CREATE_KEYWORDS "threads", "check", "best", "progress", "memory", "format", "output"

// The pattern of the data calls: parse and check the keywords, initialise and convert the inputs,
// run, then release the inputs whatever happened.
static PyObject* kovrel_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"old", "new", CREATE_KEYWORDS, NULL};
  PyObject *old_obj, *new_obj, *output = NULL;
  call_options opts;
  options_init(&opts, 1);
  // The letters after "$" follow the order of CREATE_KEYWORDS: O threads, p check, p best, then O
  // for progress, memory, format and output. The "$" makes them keyword-only. A change to the
  // macro must be matched here and in index_diff.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OppOOOO:diff", keywords, &old_obj,
                                   &new_obj, &opts.threads_arg, &opts.check, &opts.best,
                                   &opts.progress, &opts.memory_arg, &opts.format_arg,
                                   &output) ||
      !read_options(&opts) || !check_output(output, "diff")) {
    return NULL;
  }
  input old_in, new_in;
  // Both are initialised up front because a failed conversion of `old` skips that of `new`, and
  // yet both are released below.
  input_init(&old_in);
  input_init(&new_in);
  PyObject* result = NULL;
  if (convert_input(old_obj, "diff() argument 'old'", IN_PATH, &old_in) &&
      convert_input(new_obj, "diff() argument 'new'", IN_STREAM, &new_in)) {
    result = run_create(NULL, &old_in, &new_in, &opts, output);
  }
  input_release(&old_in);
  input_release(&new_in);
  return result;
}

/* ---- The index ------------------------------------------------------- */

typedef struct {
  PyObject_HEAD
  kovrel_index* index;
  input old; /* held for the index's life: it refers to these bytes */
} IndexObject;

// Also runs for half-built objects that index_new drops, so `index` may still be null here. The
// index goes before the input, because it refers to the bytes the input holds.
static void index_dealloc(IndexObject* self) {
  kovrel_index_free(self->index);
  input_release(&self->old);
  Py_TYPE(self)->tp_free((PyObject*)self);
}

// Does the whole construction, sorting included, so an Index that Python code gets to see is
// complete. On a failure after the allocation, dropping the object releases what was gathered so
// far through index_dealloc.
static PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"old", "threads", "progress", NULL};
  PyObject* old_obj;
  call_options opts;
  options_init(&opts, 0);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:Index", keywords, &old_obj,
                                   &opts.threads_arg, &opts.progress) ||
      !read_options(&opts)) {
    return NULL;
  }
  IndexObject* self = (IndexObject*)type->tp_alloc(type, 0);
  if (self == NULL) return NULL;
  // tp_alloc returns zeroed memory, where fd would be 0. This has to come before the first
  // Py_DECREF, or index_dealloc would close standard input.
  input_init(&self->old);
  // The input sits inside the object, so the source's pointer back to it and the buffer address
  // stay valid as long as the index does.
  if (!convert_input(old_obj, "Index() argument 'old'", IN_PATH, &self->old) ||
      !input_load(&self->old)) {
    Py_DECREF(self);
    return NULL;
  }
  call_state state;
  kovrel_options* options = make_options(&opts, &state);
  if (options == NULL) {
    Py_DECREF(self);
    return NULL;
  }
  int status;
  state.tstate = PyEval_SaveThread();
  status = kovrel_index_create(self->old.view.buf, (size_t)self->old.view.len, options,
                               &self->index);
  PyEval_RestoreThread(state.tstate);
  // An exception from the closing progress report also ends here, after a successful sort; the
  // finished index is then freed along with the object.
  if (finish_call(&state, options, status) || status != KOVREL_OK) {
    // If finish_call raised, an exception is already set and must not be replaced.
    if (!PyErr_Occurred()) raise_for_inputs(status, &self->old, NULL);
    Py_DECREF(self);
    return NULL;
  }
  return (PyObject*)self;
}

PyDoc_STRVAR(index_diff_doc,
"diff(new, *, threads=0, check=True, best=False, progress=None, memory=0,\n"
"     format=1, output=None)\n"
"--\n"
"\n"
"Return the patch that turns the index's old file into `new`: the bytes\n"
"kovrel.diff(old, new, ...) returns for the same options, without sorting\n"
"the old file again. Several threads may call it at once.\n"
"\n"
"`new` is a bytes-like object or a readable binary file object. The options\n"
"are those of kovrel.diff() (progress: stages 'scan' and 'write').");

// Same course as kovrel_diff with the stored index in place of an old file. The calling method
// holds a reference to `self`, so the index and its bytes outlive the call even with the GIL
// released.
static PyObject* index_diff(IndexObject* self, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"new", CREATE_KEYWORDS, NULL};
  PyObject *new_obj, *output = NULL;
  call_options opts;
  options_init(&opts, 1);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OppOOOO:diff", keywords, &new_obj,
                                   &opts.threads_arg, &opts.check, &opts.best, &opts.progress,
                                   &opts.memory_arg, &opts.format_arg, &output) ||
      !read_options(&opts) || !check_output(output, "diff")) {
    return NULL;
  }
  input new_in;
  PyObject* result = NULL;
  // new_in needs no input_init of its own, as convert_input starts with one and is always reached
  // before the release.
  if (convert_input(new_obj, "Index.diff() argument 'new'", IN_STREAM, &new_in)) {
    result = run_create(self->index, &self->old, &new_in, &opts, output);
  }
  input_release(&new_in);
  return result;
}

// The input is always a loaded buffer in a finished Index, so the view's length is the size of the
// old file.
static PyObject* index_old_size(IndexObject* self, void* closure) {
  (void)closure;
  return PyLong_FromSsize_t(self->old.view.len);
}

// The double cast goes through a generic function type to avoid a mismatch warning: with
// METH_KEYWORDS the interpreter calls the function with three arguments, as it is really declared.
static PyMethodDef index_methods[] = {
    {"diff", (PyCFunction)(void (*)(void))index_diff, METH_VARARGS | METH_KEYWORDS,
     index_diff_doc},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef index_getset[] = {
    {"old_size", (getter)index_old_size, NULL, "The old file's size in bytes.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyDoc_STRVAR(index_doc,
"Index(old, *, threads=0, progress=None)\n"
"--\n"
"\n"
"An old file sorted once, for many diffs against it.\n"
"\n"
"`old` is a bytes-like object (kept, and exported so that a bytearray\n"
"cannot be resized meanwhile: do not change it) or a path, read into\n"
"memory. Sorting takes most of a diff's time on large files; the index\n"
"holds four bytes per old byte until it is freed. threads and progress\n"
"(stage 'sort') are as for kovrel.diff().");

// The flags do not allow subclassing, so index_new is called for this very type. PyType_Ready in
// the module's init has to run before the type is used.
static PyTypeObject IndexType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "kovrel.Index",
    .tp_basicsize = sizeof(IndexObject),
    .tp_dealloc = (destructor)index_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = index_doc,
    .tp_methods = index_methods,
    .tp_getset = index_getset,
    .tp_new = index_new,
};

/* ---- Application ------------------------------------------------------- */

/* Rebuilds into a bytes object of the size the patch's header gives, whose
 * pages are only touched as they are written (a damaged header that claims
 * a huge file costs address space, not memory); where even that is refused,
 * into a growing buffer. */
static PyObject* apply_to_bytes(input* old_in, input* patch_in, kovrel_options* options,
                                call_state* state) {
  kovrel_patch_details details;
  // Zeroed so that new_size is 0 if the header cannot be read; the code below still copies it into
  // `fill` in that case.
  memset(&details, 0, sizeof details);
  int status;
  Py_BEGIN_ALLOW_THREADS
  status = kovrel_patch_info(&patch_in->source, &details, sizeof details);
  Py_END_ALLOW_THREADS
  PyObject* result = NULL;
  if (status == KOVREL_OK && details.new_size <= (uint64_t)PY_SSIZE_T_MAX) {
    // Uninitialised bytes of the final size, which the library fills in place, so the result is
    // not copied at the end.
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)details.new_size);
    // The header's size is only a claim, so a refused allocation is not yet an error. The
    // MemoryError is dropped, and write_growing collects the bytes that really come.
    if (result == NULL) PyErr_Clear();
  }
  filling fill = {result != NULL ? PyBytes_AS_STRING(result) : NULL, (size_t)details.new_size, 0};
  growing grow = {NULL, 0, 0};
  kovrel_write_fn write = result != NULL ? write_filling : write_growing;
  void* opaque = result != NULL ? (void*)&fill : (void*)&grow;
  // If the header was refused, the library's apply call is skipped and the status goes straight to
  // the error path, which still has to free the options through finish_call.
  if (status == KOVREL_OK) {
    state->tstate = PyEval_SaveThread();
    // With both inputs in memory the library gets the addresses directly; as soon as one is a
    // file, both go through their read callbacks.
    if (!old_in->is_file && !patch_in->is_file) {
      status = kovrel_apply_buffers(old_in->view.buf, (size_t)old_in->view.len,
                                    patch_in->view.buf, (size_t)patch_in->view.len, write,
                                    opaque, options);
    } else {
      status = kovrel_apply(&old_in->source, &patch_in->source, write, opaque, options);
    }
    PyEval_RestoreThread(state->tstate);
    // If fewer bytes came than the header claims, the end of the object would still be
    // uninitialised memory. With size 100 and 90 used, this turns success into an error instead of
    // returning it.
    if (status == KOVREL_OK && result != NULL && fill.used != fill.size) {
      status = KOVREL_ERROR_INTERNAL;
    }
  }
  if (finish_call(state, options, status) || status != KOVREL_OK) {
    // Drops the partly filled object, so none of its contents reach the caller.
    Py_CLEAR(result);
    if (!PyErr_Occurred()) {
      if (status == KOVREL_ERROR_WRITE && grow.data != NULL) {
        PyErr_NoMemory();
      } else {
        raise_for_inputs(status, old_in, patch_in);
      }
    }
  } else if (result == NULL) {
    // Only the growing buffer needs this copy into a bytes object; `result` was filled in place
    // otherwise.
    result = PyBytes_FromStringAndSize(grow.data, (Py_ssize_t)grow.size);
  }
  PyMem_RawFree(grow.data);
  return result;
}

/* Applies patch_in to old_in into `output` (a file object), or nowhere for
 * verify(). */
static PyObject* apply_to(input* old_in, input* patch_in, kovrel_options* options,
                          call_state* state, PyObject* output) {
  // Lives on this stack frame, which is enough because the library uses it only during the call
  // below.
  stream_output stream = {output, state};
  // A null `output` means verify: the same apply call runs with the same checks, and only the
  // destination differs.
  kovrel_write_fn write = output != NULL ? write_stream : write_nowhere;
  void* opaque = output != NULL ? &stream : NULL;
  int status;
  state->tstate = PyEval_SaveThread();
  if (!old_in->is_file && !patch_in->is_file) {
    status = kovrel_apply_buffers(old_in->view.buf, (size_t)old_in->view.len, patch_in->view.buf,
                                  (size_t)patch_in->view.len, write, opaque, options);
  } else {
    status = kovrel_apply(&old_in->source, &patch_in->source, write, opaque, options);
  }
  PyEval_RestoreThread(state->tstate);
  // An exception raised by the file's write() is kept in `state` and raised here, ahead of the
  // write status it caused in the library.
  if (finish_call(state, options, status)) return NULL;
  if (status != KOVREL_OK) {
    raise_for_inputs(status, old_in, patch_in);
    return NULL;
  }
  return Py_NewRef(Py_None);
}

PyDoc_STRVAR(patch_doc,
"patch(old, patch, *, threads=0, progress=None, output=None)\n"
"--\n"
"\n"
"Return the new bytes that `patch` rebuilds from `old`.\n"
"\n"
"`old` is a bytes-like object, read in place without a copy, or a path (str\n"
"or os.PathLike), read by position; `patch` a bytes-like object or a\n"
"readable binary file object (a regular file is read by position from where\n"
"it stands, its position left as it was; any other to its end). threads and progress are as for diff();\n"
"stage is 'apply'. With `output`, a writable binary file object, the new\n"
"bytes are written there as they are rebuilt, in bounded memory, and None\n"
"is returned; after a refusal the bytes written are no valid file.\n"
"\n"
"Raises CorruptPatchError for a malformed or damaged patch, and\n"
"WrongOldFileError when the patch carries checksums and `old` is not the\n"
"file it was made from. The GIL is released while the bytes are rebuilt.");

// Passes 0 to options_init, as there is no check keyword here; whether checksums exist is a matter
// of the patch itself.
static PyObject* kovrel_patch(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"old", "patch", "threads", "progress", "output", NULL};
  PyObject *old_obj, *patch_obj, *output = NULL;
  call_options opts;
  options_init(&opts, 0);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:patch", keywords, &old_obj,
                                   &patch_obj, &opts.threads_arg, &opts.progress, &output) ||
      !read_options(&opts) || !check_output(output, "patch")) {
    return NULL;
  }
  // Folds None into the omitted case, so that the choice between the two apply functions below is
  // a plain null test.
  if (output == Py_None) output = NULL;
  input old_in, patch_in;
  input_init(&old_in);
  input_init(&patch_in);
  PyObject* result = NULL;
  if (convert_input(old_obj, "patch() argument 'old'", IN_PATH, &old_in) &&
      convert_input(patch_obj, "patch() argument 'patch'", IN_STREAM, &patch_in)) {
    call_state state;
    // Made after the inputs are converted, so each path that has options goes on to a function
    // that ends in finish_call, which frees them.
    kovrel_options* options = make_options(&opts, &state);
    if (options != NULL) {
      result = output != NULL ? apply_to(&old_in, &patch_in, options, &state, output)
                              : apply_to_bytes(&old_in, &patch_in, options, &state);
    }
  }
  input_release(&old_in);
  input_release(&patch_in);
  return result;
}

/* verify() and file_verify(): apply, keeping nothing. */
static PyObject* run_verify(PyObject* args, PyObject* kwargs, int paths_only) {
  static char* keywords[] = {"old", "patch", "threads", "progress", NULL};
  static char* path_keywords[] = {"old_path", "patch_path", "threads", "progress", NULL};
  PyObject *old_obj, *patch_obj;
  call_options opts;
  options_init(&opts, 0);
  // Both forms take the same arguments and differ in keyword names and in the function name that a
  // parsing error shows.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   paths_only ? "OO|$OO:file_verify" : "OO|$OO:verify",
                                   paths_only ? path_keywords : keywords, &old_obj, &patch_obj,
                                   &opts.threads_arg, &opts.progress) ||
      !read_options(&opts)) {
    return NULL;
  }
  // With IN_PATHS_ONLY bytes are file names. In the other form bytes are the data itself.
  const int accepted = paths_only ? IN_PATHS_ONLY : IN_PATH | IN_STREAM;
  input old_in, patch_in;
  input_init(&old_in);
  input_init(&patch_in);
  PyObject* result = NULL;
  if (convert_input(old_obj, paths_only ? "file_verify() argument 'old_path'"
                                        : "verify() argument 'old'", accepted, &old_in) &&
      convert_input(patch_obj, paths_only ? "file_verify() argument 'patch_path'"
                                          : "verify() argument 'patch'", accepted, &patch_in)) {
    call_state state;
    kovrel_options* options = make_options(&opts, &state);
    // The null output selects write_nowhere, so a success returns None and a refusal raises as
    // patch() would.
    if (options != NULL) result = apply_to(&old_in, &patch_in, options, &state, NULL);
  }
  input_release(&old_in);
  input_release(&patch_in);
  return result;
}

PyDoc_STRVAR(verify_doc,
"verify(old, patch, *, threads=0, progress=None)\n"
"--\n"
"\n"
"Check that `patch` applies to `old`, keeping nothing of the result.\n"
"\n"
"Each of `old` and `patch` is a bytes-like object (data), a readable binary\n"
"file object, or a path (str or os.PathLike; see file_verify() for bytes\n"
"paths). Files are read piecewise, so memory stays bounded. Returns None\n"
"when the patch applies (its checksums included, if it carries them);\n"
"raises as patch() does otherwise, naming the file, and OSError (errno,\n"
"filename) when a file cannot be read.");

static PyObject* kovrel_verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_verify(args, kwargs, 0);
}

PyDoc_STRVAR(file_verify_doc,
"file_verify(old_path, patch_path, *, threads=0, progress=None)\n"
"--\n"
"\n"
"verify() of two files named by paths (str, bytes or os.PathLike), the\n"
"form of the other file_* calls: the command's --test.");

static PyObject* kovrel_file_verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_verify(args, kwargs, 1);
}

/* ---- What a patch holds ------------------------------------------------ */

static int set_item(PyObject* dict, const char* key, PyObject* value) {
  // Takes over the reference to `value`. A null value means that its constructor failed with an
  // exception set, so callers can nest the constructor in the call and test the result alone.
  if (value == NULL) return -1;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc;
}

// Writes the high half of each byte first: 0xa7 becomes "a7", from digits[10] and digits[7]. The
// text has no terminator, so its length of 64 is passed explicitly.
static PyObject* hex_digest(const uint8_t digest[32]) {
  static const char digits[] = "0123456789abcdef";
  char text[64];
  for (int i = 0; i < 32; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 15];
  }
  return PyUnicode_FromStringAndSize(text, 64);
}

static PyObject* details_dict(const kovrel_patch_details* d) {
  PyObject* result = PyDict_New();
  if (result == NULL) return NULL;
  // Decides between real values and None below: without checksums the patch says nothing of the
  // old file, and zeros would look like an answer.
  const int sums = d->has_checksums != 0;
  // The chain stops at the first failure, whose exception stays set while the unfinished dict is
  // dropped.
  if (set_item(result, "new_size", PyLong_FromUnsignedLongLong(d->new_size)) < 0 ||
      set_item(result, "control_size", PyLong_FromUnsignedLongLong(d->control_size)) < 0 ||
      set_item(result, "diff_size", PyLong_FromUnsignedLongLong(d->diff_size)) < 0 ||
      set_item(result, "extra_size", PyLong_FromUnsignedLongLong(d->extra_size)) < 0 ||
      set_item(result, "patch_size", PyLong_FromUnsignedLongLong(d->patch_size)) < 0 ||
      set_item(result, "has_checksums", PyBool_FromLong(sums)) < 0 ||
      set_item(result, "old_size",
               sums ? PyLong_FromUnsignedLongLong(d->old_size) : Py_NewRef(Py_None)) < 0 ||
      set_item(result, "old_sha256", sums ? hex_digest(d->old_sha256) : Py_NewRef(Py_None)) < 0 ||
      set_item(result, "new_sha256", sums ? hex_digest(d->new_sha256) : Py_NewRef(Py_None)) < 0 ||
      set_item(result, "format", PyLong_FromLong(d->format)) < 0 ||
      set_item(result, "transform", PyLong_FromLong(d->transform)) < 0 ||
      set_item(result, "codecs", PyLong_FromUnsignedLong(d->codecs)) < 0 ||
      set_item(result, "blocks", PyLong_FromUnsignedLongLong(d->blocks)) < 0) {
    Py_CLEAR(result);
  }
  return result;
}

// Serves info() and file_info(), which differ only in what they accept and in the argument name
// for messages. The input is released on every path, which works even after a failed conversion
// because convert_input initialises it first.
static PyObject* run_info(PyObject* arg, const char* what, int accepted) {
  input patch_in;
  PyObject* result = NULL;
  if (convert_input(arg, what, accepted, &patch_in)) {
    kovrel_patch_details d;
    // The size is passed along with the struct below, and the fields start at zero, so none of
    // them is read uninitialised.
    memset(&d, 0, sizeof d);
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = kovrel_patch_info(&patch_in.source, &d, sizeof d);
    Py_END_ALLOW_THREADS
    if (status != KOVREL_OK) {
      raise_for_inputs(status, NULL, &patch_in);
    } else {
      result = details_dict(&d);
    }
  }
  input_release(&patch_in);
  return result;
}

PyDoc_STRVAR(info_doc,
"info(patch)\n"
"--\n"
"\n"
"Return what `patch` holds, from its header and checksum trailer.\n"
"\n"
"`patch` is a bytes-like object (data), a readable binary file object or a\n"
"path (str or os.PathLike; file_info() takes bytes paths too); only the\n"
"header and the trailer are read. The dict has new_size, control_size,\n"
"diff_size, extra_size and patch_size (bytes), has_checksums (bool), and,\n"
"for a patch with checksums, old_size, old_sha256 and new_sha256 (the\n"
"digests as 64 hex digits, as hashlib's hexdigest(); None without\n"
"checksums). The streams are not checked: verify() tells whether a patch is\n"
"intact. Raises CorruptPatchError for a malformed header or a damaged\n"
"trailer.");

static PyObject* kovrel_info(PyObject* self, PyObject* arg) {
  (void)self;
  return run_info(arg, "info() argument 'patch'", IN_PATH | IN_STREAM);
}

PyDoc_STRVAR(file_info_doc,
"file_info(patch_path)\n"
"--\n"
"\n"
"info() of the patch file at `patch_path` (str, bytes or os.PathLike).");

static PyObject* kovrel_file_info(PyObject* self, PyObject* arg) {
  (void)self;
  return run_info(arg, "file_info() argument 'patch_path'", IN_PATHS_ONLY);
}

/* ---- The file calls -------------------------------------------------- */

/* A path argument: `given` as os.fspath returns it (for messages and
 * OSError.filename), `encoded` in the file system's encoding. */
typedef struct {
  // Both references are owned. Only `encoded` goes to the library as a C string, and it must live
  // until the call returns.
  PyObject* given;
  PyObject* encoded;
} path_arg;

// Also takes a path that was never filled, as long as it started as nulls; the callers' cleanup
// loops rely on this.
static void path_release(path_arg* path) {
  Py_CLEAR(path->given);
  Py_CLEAR(path->encoded);
}

// Fills *path or raises. Unlike convert_input it opens nothing: the file and tree calls hand names
// to the library, which opens the files itself.
static int convert_path(PyObject* obj, const char* call, const char* name, path_arg* path) {
  if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) && !PyObject_HasAttrString(obj, "__fspath__")) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, bytes or os.PathLike, not "
                 "'%.200s'", call, name, Py_TYPE(obj)->tp_name);
    return 0;
  }
  path->given = PyOS_FSPath(obj);
  if (path->given == NULL) return 0;
  if (!PyUnicode_FSConverter(path->given, &path->encoded)) {
    // Leaves both fields null again, so a failed conversion does not leave half a path behind.
    Py_CLEAR(path->given);
    return 0;
  }
  return 1;
}

/* The options and the three paths of a file or tree call, once its
 * arguments are parsed: false with the exception set. */
static int read_path_call(call_options* opts, PyObject* const objs[3], const char* call,
                          const char* const names[3], path_arg paths[3]) {
  if (!read_options(opts)) return 0;
  for (int i = 0; i < 3; ++i) {
    // Paths converted before the failing one stay filled; the caller releases all three in its
    // cleanup.
    if (!convert_path(objs[i], call, names[i], &paths[i])) return 0;
  }
  return 1;
}

/* Whether the patch at `path` carries the checksums that let an in-place
 * update refuse a wrong old file: 1 yes, 0 no (a patch that is no patch
 * counts as yes: its application refuses it), -1 with an exception. */
static int patch_has_checksums(PyObject* path) {
  input patch_in;
  // Stays -1 only if the conversion failed, for instance because the file cannot be opened, and
  // then an exception is set.
  int answer = -1;
  if (convert_input(path, "file_patch_inplace() argument 'patch_path'", IN_PATHS_ONLY,
                    &patch_in)) {
    kovrel_patch_details d;
    memset(&d, 0, sizeof d);
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = kovrel_patch_info(&patch_in.source, &d, sizeof d);
    Py_END_ALLOW_THREADS
    answer = status != KOVREL_OK || d.has_checksums != 0;
  }
  input_release(&patch_in);
  return answer;
}

// The values index the `names` and `calls` tables in parse_file_call, so their order must match
// the rows there.
typedef enum { FILE_DIFF, FILE_PATCH, FILE_PATCH_INPLACE } file_call;

/* Parses the arguments of a file call into its paths and options. */
static int parse_file_call(file_call which, PyObject* args, PyObject* kwargs, path_arg paths[3],
                           call_options* opts, int* allow_unchecked) {
  static char* diff_keywords[] = {"old_path", "new_path", "patch_path", "threads", "check",
                                  "best", "progress", "memory", "format", NULL};
  static char* patch_keywords[] = {"old_path", "new_path", "patch_path", "threads", "progress",
                                   NULL};
  static char* inplace_keywords[] = {"path", "patch_path", "threads", "progress",
                                     "allow_unchecked", NULL};
  static const char* const names[3][3] = {{"old_path", "new_path", "patch_path"},
                                          {"old_path", "new_path", "patch_path"},
                                          {"path", "path", "patch_path"}};
  static const char* const calls[3] = {"file_diff", "file_patch", "file_patch_inplace"};
  // The slots are always old, new, patch, whatever the call's own arguments are, so the code after
  // parsing does not depend on the call.
  PyObject* objs[3] = {NULL, NULL, NULL};
  int parsed;
  // In each branch the order of the format letters, the keyword list and the output pointers must
  // agree.
  if (which == FILE_DIFF) {
    parsed = PyArg_ParseTupleAndKeywords(
        args, kwargs, "OOO|$OppOOO:file_diff", diff_keywords, &objs[0], &objs[1], &objs[2],
        &opts->threads_arg, &opts->check, &opts->best, &opts->progress, &opts->memory_arg,
        &opts->format_arg);
  } else if (which == FILE_PATCH) {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OO:file_patch", patch_keywords,
                                         &objs[0], &objs[1], &objs[2], &opts->threads_arg,
                                         &opts->progress);
  } else {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOp:file_patch_inplace",
                                         inplace_keywords, &objs[0], &objs[2],
                                         &opts->threads_arg, &opts->progress, allow_unchecked);
    // Updating in place is applying a patch whose old and new paths are the same, so the single
    // path fills both slots. The table row names both "path" for messages.
    objs[1] = objs[0];
  }
  return parsed && read_path_call(opts, objs, calls[which], names[which], paths);
}

/* The three file calls: the library writes the output safely (temporary
 * file, rename, links, owner and mode kept) and never leaves a partial file. */
static PyObject* run_file_call(file_call which, PyObject* args, PyObject* kwargs) {
  // All null before the first jump to `done`, since the cleanup there releases the three pairs
  // even if parsing failed.
  path_arg paths[3] = {{NULL, NULL}, {NULL, NULL}, {NULL, NULL}};
  call_options opts;
  // Only file_diff has a check keyword, which defaults to true; the apply calls start with 0.
  options_init(&opts, which == FILE_DIFF);
  int allow_unchecked = 0;
  PyObject* result = NULL;
  if (!parse_file_call(which, args, kwargs, paths, &opts, &allow_unchecked)) goto done;
  // This comes before the library call because a patch without checksums cannot tell a wrong old
  // file, and an in-place update would overwrite the only copy. Other calls, and
  // allow_unchecked=True, skip this extra look at the patch.
  if (which == FILE_PATCH_INPLACE && !allow_unchecked) {
    const int checked = patch_has_checksums(paths[2].given);
    if (checked < 0) goto done;
    if (!checked) {
      raise_kovrel(UncheckedPatchError, KOVREL_ERROR_INVALID_ARGUMENT,
                   "carries no checksums, so a wrong old file would be replaced by wrong "
                   "bytes (allow_unchecked=True applies it anyway)", paths[2].given);
      goto done;
    }
  }
  call_state state;
  kovrel_options* options = make_options(&opts, &state);
  if (options == NULL) goto done;
  // These point into the encoded bytes objects, which paths[] keeps alive until the cleanup.
  const char* old_c = PyBytes_AS_STRING(paths[0].encoded);
  const char* new_c = PyBytes_AS_STRING(paths[1].encoded);
  const char* patch_c = PyBytes_AS_STRING(paths[2].encoded);
  int status;
  state.tstate = PyEval_SaveThread();
  status = which == FILE_DIFF ? kovrel_create_file(old_c, new_c, patch_c, options)
                              : kovrel_apply_file(old_c, new_c, patch_c, options);
  PyEval_RestoreThread(state.tstate);
  if (!finish_call(&state, options, status)) {
    if (status == KOVREL_OK) {
      result = Py_NewRef(Py_None);
    } else {
      // Entry 0 is unused because roles count from 1, so the slots old, new, patch move up by one.
      const call_paths by_role = {{NULL, paths[0].given, paths[1].given, paths[2].given}};
      raise_status(status, &by_role);
    }
  }
// The common exit: `result` is NULL with an exception set unless the library call succeeded.
done:
  for (int i = 0; i < 3; ++i) path_release(&paths[i]);
  return result;
}

PyDoc_STRVAR(file_diff_doc,
"file_diff(old_path, new_path, patch_path, *, threads=0, check=True, best=False,\n"
"          progress=None, memory=0, format=1)\n"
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
"Options as for diff() (check=True by default; check=False writes the\n"
"command's plain format); with memory, the files are read by position and\n"
"never whole. Raises OSError (errno, filename) when a file cannot be read\n"
"or written.");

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
"file_patch_inplace(path, patch_path, *, threads=0, progress=None,\n"
"                   allow_unchecked=False)\n"
"--\n"
"\n"
"Update the file `path` with the patch `patch_path`: file_patch(path,\n"
"path, patch_path). The file is replaced whole when the new bytes are\n"
"complete and checked, or left as it was.\n"
"\n"
"A patch without checksums (diff(check=False), the command's default)\n"
"cannot tell a wrong old file, nor one already updated, and would replace\n"
"it with wrong bytes, losing the old file too: it is refused with\n"
"UncheckedPatchError unless allow_unchecked=True.");

static PyObject* kovrel_file_patch_inplace(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_file_call(FILE_PATCH_INPLACE, args, kwargs);
}

PyDoc_STRVAR(estimate_memory_doc,
"estimate_memory(old_size, new_size, *, threads=0, check=True, best=False,\n"
"                memory=0, format=1)\n"
"--\n"
"\n"
"Return (resident, address_space): the bytes of memory that diff() or\n"
"file_diff() of files of these sizes with these options would need at\n"
"most, as resident memory and as address space (thread stacks and\n"
"allocator arenas included). Known before any work, from the sizes alone;\n"
"an upper bound, close on unrelated files and about a third above the\n"
"need on similar ones. Raises UnsupportedError in a library built to\n"
"apply only.");

// Only asks the library for an estimate, so the GIL is kept and finish_call is not used; the
// options are freed directly. There is no progress keyword, as no work is done that could report
// any.
static PyObject* kovrel_estimate_memory(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"old_size", "new_size", "threads", "check", "best", "memory",
                             "format", NULL};
  PyObject *old_obj, *new_obj;
  uint64_t old_size = 0, new_size = 0;
  call_options opts;
  options_init(&opts, 1);
  // The two sizes are Python ints read by read_size, so values up to 2**64 - 1 work and a negative
  // one raises ValueError.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OppOO:estimate_memory", keywords,
                                   &old_obj, &new_obj, &opts.threads_arg, &opts.check,
                                   &opts.best, &opts.memory_arg, &opts.format_arg) ||
      !read_size(old_obj, "old_size", &old_size) || !read_size(new_obj, "new_size", &new_size) ||
      !read_options(&opts)) {
    return NULL;
  }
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

/* ---- Release trees --------------------------------------------------- */

/* The name of the entry a failed tree call concerns: `root` (as the caller
 * gave it) joined with the path kovrel_tree_failed_path gives, relative to
 * that root; `root` itself when that path is empty. New reference. */
static PyObject* tree_failed_name(PyObject* root) {
  char small[512];
  // The returned length does not count the terminator and may exceed the buffer, which then holds
  // only part of the path.
  size_t length = kovrel_tree_failed_path(small, sizeof small);
  // An empty path means that the root itself is concerned, so its name is returned as the caller
  // gave it.
  if (length == 0) return Py_NewRef(root);
  char* text = small;
  // A length of 512 or more does not fit with its terminator, so the path is fetched again into a
  // block of the right size. A length of 511 still fits.
  if (length >= sizeof small) {
    text = PyMem_Malloc(length + 1);
    if (text == NULL) return PyErr_NoMemory();
    kovrel_tree_failed_path(text, length + 1);
  }
  // The type must follow the root's, because joining refuses to mix str and bytes. For a str root
  // the name is decoded as os.fsdecode() does, so undecodable bytes survive.
  PyObject* relative = PyBytes_Check(root) ? PyBytes_FromStringAndSize(text, (Py_ssize_t)length)
                                           : PyUnicode_DecodeFSDefaultAndSize(text,
                                                                              (Py_ssize_t)length);
  if (text != small) PyMem_Free(text);
  if (relative == NULL) return NULL;
  PyObject* joined = NULL;
  PyObject* posixpath = PyImport_ImportModule("posixpath");
  if (posixpath != NULL) {
    // Joining puts in a slash only where the root lacks one: "old" and "lib/a.js" give
    // "old/lib/a.js", and so does "old/".
    joined = PyObject_CallMethod(posixpath, "join", "OO", root, relative);
    Py_DECREF(posixpath);
  }
  Py_DECREF(relative);
  return joined;
}

/* Raises the exception of a tree call that returned `status`; `roots` are
 * the old tree, the new tree and the patch as given (by kovrel_role). The
 * entry concerned becomes the exception's filename. */
static void raise_tree_status(int status, PyObject* const roots[4]) {
  kovrel_error_info detail;
  memset(&detail, 0, sizeof detail);
  // As in raise_status, a record for another status is not used. Without a role no entry is looked
  // up, and the exception names at most the patch.
  if (kovrel_last_error(&detail, sizeof detail) != KOVREL_OK || detail.status != status) {
    detail.role = KOVREL_ROLE_NONE;
  }
  if (status == KOVREL_ERROR_INVALID_ARGUMENT && detail.role == KOVREL_ROLE_PATCH) {
    raise_kovrel(Error, status, "lies within the old or the new tree", roots[KOVREL_ROLE_PATCH]);
    return;
  }
  // Only the patch is entered at first; the old or new entry is filled in below with the joined
  // name, not with the bare root.
  call_paths by_role = {{NULL, NULL, NULL, roots[KOVREL_ROLE_PATCH]}};
  PyObject* named = NULL;
  if (detail.role == KOVREL_ROLE_OLD || detail.role == KOVREL_ROLE_NEW) {
    /* The failed path is fetched before anything else can reset it. */
    named = tree_failed_name(roots[detail.role]);
    // Building the name failed and has already set its own exception, which is raised in place of
    // the library's.
    if (named == NULL) return;
    by_role.by_role[detail.role] = named;
  }
  raise_status(status, &by_role);
  // raise_status has stored its own reference in the exception by now, so ours can go.
  Py_XDECREF(named);
}

// The order must match the rows of `names` and `calls` in parse_tree_call, which are indexed by
// these values.
typedef enum { TREE_DIFF, TREE_PATCH, TREE_PATCH_INPLACE, TREE_VERIFY } tree_call;

/* Parses a tree call's arguments into its paths (old, new, patch: the
 * in-place call's one tree is both; verify has no new tree) and options. */
static int parse_tree_call(tree_call which, PyObject* args, PyObject* kwargs, path_arg paths[3],
                           call_options* opts) {
  static char* diff_keywords[] = {"old_dir", "new_dir", "patch_path", "threads", "progress",
                                  "memory", NULL};
  static char* patch_keywords[] = {"old_dir", "new_dir", "patch_path", "threads", "progress",
                                   NULL};
  static char* inplace_keywords[] = {"dir", "patch_path", "threads", "progress", NULL};
  static char* verify_keywords[] = {"old_dir", "patch_path", "threads", "progress", NULL};
  static const char* const names[4][3] = {{"old_dir", "new_dir", "patch_path"},
                                          {"old_dir", "new_dir", "patch_path"},
                                          {"dir", "dir", "patch_path"},
                                          {"old_dir", "old_dir", "patch_path"}};
  static const char* const calls[4] = {"tree_diff", "tree_patch", "tree_patch_inplace",
                                       "tree_verify"};
  PyObject* objs[3] = {NULL, NULL, NULL};
  int parsed;
  // Only tree_diff takes a memory limit. The calls that apply or verify leave memory_arg null, and
  // the limit stays 0.
  if (which == TREE_DIFF) {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOO:tree_diff", diff_keywords,
                                         &objs[0], &objs[1], &objs[2], &opts->threads_arg,
                                         &opts->progress, &opts->memory_arg);
  } else if (which == TREE_PATCH) {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OO:tree_patch", patch_keywords,
                                         &objs[0], &objs[1], &objs[2], &opts->threads_arg,
                                         &opts->progress);
  } else {
    parsed = PyArg_ParseTupleAndKeywords(
        args, kwargs, which == TREE_VERIFY ? "OO|$OO:tree_verify" : "OO|$OO:tree_patch_inplace",
        which == TREE_VERIFY ? verify_keywords : inplace_keywords, &objs[0], &objs[2],
        &opts->threads_arg, &opts->progress);
    // tree_verify and tree_patch_inplace name one tree, which also fills the new slot so that
    // read_path_call can convert three paths as usual. Their library calls do not receive the
    // second one.
    objs[1] = objs[0];
  }
  // Conversion is tried only after a successful parse, since the borrowed objects are not all set
  // otherwise.
  return parsed && read_path_call(opts, objs, calls[which], names[which], paths);
}

/* The tree calls: the library stages and checks everything, and leaves
 * nothing behind on a failure. */
static PyObject* run_tree_call(tree_call which, PyObject* args, PyObject* kwargs) {
  path_arg paths[3] = {{NULL, NULL}, {NULL, NULL}, {NULL, NULL}};
  call_options opts;
  // There is no check keyword for trees, so no checksum setting is passed to the library.
  options_init(&opts, 0);
  PyObject* result = NULL;
  if (!parse_tree_call(which, args, kwargs, paths, &opts)) goto done;
  call_state state;
  kovrel_options* options = make_options(&opts, &state);
  if (options == NULL) goto done;
  const char* old_c = PyBytes_AS_STRING(paths[0].encoded);
  const char* new_c = PyBytes_AS_STRING(paths[1].encoded);
  const char* patch_c = PyBytes_AS_STRING(paths[2].encoded);
  int status;
  state.tstate = PyEval_SaveThread();
  // The last two calls take no new path. The default stands for TREE_VERIFY and also gives
  // `status` a value on every path.
  switch (which) {
    case TREE_DIFF: status = kovrel_tree_create(old_c, new_c, patch_c, options); break;
    case TREE_PATCH: status = kovrel_tree_apply(old_c, new_c, patch_c, options); break;
    case TREE_PATCH_INPLACE: status = kovrel_tree_apply_in_place(old_c, patch_c, options); break;
    default: status = kovrel_tree_test(old_c, patch_c, options); break;
  }
  PyEval_RestoreThread(state.tstate);
  if (!finish_call(&state, options, status)) {
    if (status == KOVREL_OK) {
      result = Py_NewRef(Py_None);
    } else {
      // Unlike the table in run_file_call, these are the roots of the trees; raise_tree_status
      // extends them to the entry that failed.
      PyObject* const roots[4] = {NULL, paths[0].given, paths[1].given, paths[2].given};
      raise_tree_status(status, roots);
    }
  }
done:
  for (int i = 0; i < 3; ++i) path_release(&paths[i]);
  return result;
}

/* One entry of a tree patch's listing, copied while the GIL is released. */
typedef struct {
  kovrel_tree_entry entry; /* path and old_path point into `text` */
  // One block that holds both strings and is owned by this entry; listing_release frees it.
  char* text;
} listed_entry;

// Built with malloc and realloc rather than Python's allocators, because keep_listed runs with the
// GIL released.
typedef struct {
  listed_entry* items;
  size_t count, capacity;
} listing;

// Frees the texts of the entries counted so far and then the array; an empty listing with a null
// array is fine, as free() ignores null.
static void listing_release(listing* l) {
  for (size_t i = 0; i < l->count; ++i) free(l->items[i].text);
  free(l->items);
}

// Called by the library for one entry at a time. It copies the struct and its strings, so the
// listing does not depend on how long the library keeps them. Returning 1 stops the listing, which
// here happens only when memory runs out.
static int keep_listed(void* opaque, const kovrel_tree_entry* entry) {
  listing* l = opaque;
  if (l->count == l->capacity) {
    // Grows from nothing to 64 entries and then doubles to 128, 256 and so on.
    const size_t capacity = l->capacity != 0 ? 2 * l->capacity : 64;
    // The result goes into a separate variable, so the old array is not lost when realloc fails
    // and can still be released.
    listed_entry* grown = realloc(l->items, capacity * sizeof *grown);
    if (grown == NULL) return 1;
    l->items = grown;
    l->capacity = capacity;
  }
  const size_t path_size = strlen(entry->path) + 1;
  // 0 stands for a missing old path; a present one takes at least 1 for its terminator, so the two
  // cases cannot be confused.
  const size_t old_size = entry->old_path != NULL ? strlen(entry->old_path) + 1 : 0;
  // Path "a/b" and old path "c" need 4 and 2 bytes with their terminators, so the block has 6 and
  // the old path starts at offset 4.
  char* text = malloc(path_size + old_size);
  if (text == NULL) return 1;
  memcpy(text, entry->path, path_size);
  if (old_size != 0) memcpy(text + path_size, entry->old_path, old_size);
  // The count goes up only after the last allocation has succeeded, so listing_release never meets
  // an entry without its text.
  listed_entry* kept = &l->items[l->count++];
  kept->entry = *entry;
  // The struct copy above still points at the library's strings, so both pointers are redirected
  // into our block.
  kept->entry.path = text;
  kept->entry.old_path = old_size != 0 ? text + path_size : NULL;
  kept->text = text;
  return 0;
}

// Turns one copied entry into the dict that tree_info() lists. It creates Python objects, so it
// runs after the listing, with the GIL held.
static PyObject* tree_entry_dict(const kovrel_tree_entry* e) {
  static const char* const changes[] = {"", "added", "removed", "renamed", "changed",
                                        "unchanged"};
  static const char* const kinds[] = {"", "directory", "file", "symlink", "hard_link"};
  PyObject* d = PyDict_New();
  if (d == NULL) return NULL;
  // A number outside the known range falls back to index 0, the empty string, so it cannot read
  // past the tables.
  const int change = e->change >= 1 && e->change <= 5 ? e->change : 0;
  const int kind = e->kind >= 1 && e->kind <= 4 ? e->kind : 0;
  if (set_item(d, "change", PyUnicode_FromString(changes[change])) < 0 ||
      set_item(d, "kind", PyUnicode_FromString(kinds[kind])) < 0 ||
      set_item(d, "path", PyUnicode_DecodeFSDefault(e->path)) < 0 ||
      set_item(d, "old_path", e->old_path != NULL ? PyUnicode_DecodeFSDefault(e->old_path)
                                                  : Py_NewRef(Py_None)) < 0 ||
      set_item(d, "content_changed",
               PyBool_FromLong(e->change == KOVREL_TREE_CHANGED ||
                               (e->change == KOVREL_TREE_RENAMED && e->changed != 0))) < 0 ||
      set_item(d, "mode", PyLong_FromUnsignedLong(e->mode)) < 0 ||
      set_item(d, "size", PyLong_FromUnsignedLongLong(e->size)) < 0) {
    Py_CLEAR(d);
  }
  return d;
}

PyDoc_STRVAR(tree_info_doc,
"tree_info(patch_path)\n"
"--\n"
"\n"
"Return what the tree patch at `patch_path` does, path by path: a list of\n"
"dicts, the new tree's paths in order and then the removed ones, each with\n"
"change ('added', 'removed', 'renamed', 'changed' or 'unchanged'), kind\n"
"('directory', 'file', 'symlink' or 'hard_link': another name of a file\n"
"listed before it), path and old_path (str, decoded as os.fsdecode() does;\n"
"old_path is where a renamed entry was, else None), content_changed (a\n"
"changed entry, or a renamed one whose content changed too), mode\n"
"(permission bits) and size (bytes of a file, 0 for one copied whole from\n"
"the old tree; a symlink's target length). The header and manifest are\n"
"checked; the content is not applied: tree_verify() tells whether the\n"
"patch applies. Raises CorruptPatchError for a damaged or hostile patch.");

// Works in two phases: the library fills `l` without the GIL, and then the list of dicts is built
// with it.
static PyObject* kovrel_tree_info(PyObject* self, PyObject* arg) {
  (void)self;
  path_arg path = {NULL, NULL};
  if (!convert_path(arg, "tree_info", "patch_path", &path)) return NULL;
  listing l = {NULL, 0, 0};
  int status;
  Py_BEGIN_ALLOW_THREADS
  status = kovrel_tree_list(PyBytes_AS_STRING(path.encoded), keep_listed, &l);
  Py_END_ALLOW_THREADS
  PyObject* result = NULL;
  // No progress callback is set for this call, so a cancelled status can only come from
  // keep_listed, which stops for lack of memory.
  if (status == KOVREL_ERROR_CANCELLED) {
    PyErr_NoMemory(); /* only keep_listed stops the listing */
  } else if (status != KOVREL_OK) {
    // The call involves no trees, so only the patch has a name to report.
    PyObject* const roots[4] = {NULL, NULL, NULL, path.given};
    raise_tree_status(status, roots);
  } else if ((result = PyList_New((Py_ssize_t)l.count)) != NULL) {
    for (size_t i = 0; i < l.count; ++i) {
      PyObject* d = tree_entry_dict(&l.items[i].entry);
      if (d == NULL) {
        // The slots not yet filled are null, which a list tolerates when it is destroyed. The
        // exception from the failed dict stays set.
        Py_CLEAR(result);
        break;
      }
      // Hands the reference to the list without a release here; this is allowed because the list
      // is new and the slot still empty.
      PyList_SET_ITEM(result, (Py_ssize_t)i, d);
    }
  }
  listing_release(&l);
  path_release(&path);
  return result;
}

PyDoc_STRVAR(tree_diff_doc,
"tree_diff(old_dir, new_dir, patch_path, *, threads=0, progress=None,\n"
"          memory=0)\n"
"--\n"
"\n"
"Write the patch that turns the directory tree `old_dir` into `new_dir` to\n"
"`patch_path`: one file for the whole tree (docs/FORMAT.md, \"Tree\n"
"patches\"), the one `kovrel OLD_DIR NEW_DIR PATCH` writes.\n"
"\n"
"Paths are str, bytes or os.PathLike. Regular files, directories and\n"
"symbolic links (never followed) are carried with their modes; unchanged,\n"
"renamed and identical files are referenced, not carried. The patch is\n"
"replaced whole or not at all; a patch path within either tree is refused\n"
"(kovrel.Error). `memory` bounds the content patch as for two files. An\n"
"entry of another kind (a socket, a device) raises UnsupportedError, one\n"
"that cannot be read OSError; the exception's filename names the entry.");

static PyObject* kovrel_tree_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_tree_call(TREE_DIFF, args, kwargs);
}

PyDoc_STRVAR(tree_patch_doc,
"tree_patch(old_dir, new_dir, patch_path, *, threads=0, progress=None)\n"
"--\n"
"\n"
"Build the new tree at `new_dir`, which must not exist, from the tree\n"
"`old_dir` (left as it is) and the tree patch `patch_path`.\n"
"\n"
"All or nothing: the old files the patch needs are checked against their\n"
"digests, the new tree is built in a hidden directory beside `new_dir`,\n"
"every file checked, and only then renamed to `new_dir`; a refusal or a\n"
"failure leaves nothing behind. Raises WrongOldFileError when the old tree\n"
"is not the one the patch was made from, CorruptPatchError for a damaged\n"
"or hostile patch, OSError (errno, filename) when a system call fails; the\n"
"exception's filename is the entry concerned (e.g. 'old/lib/a.js').");

static PyObject* kovrel_tree_patch(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_tree_call(TREE_PATCH, args, kwargs);
}

PyDoc_STRVAR(tree_patch_inplace_doc,
"tree_patch_inplace(dir, patch_path, *, threads=0, progress=None)\n"
"--\n"
"\n"
"Update the tree `dir` itself with the tree patch `patch_path`, the\n"
"command's `kovmira --in-place`. `dir` must hold exactly the entries the\n"
"patch lists for the old tree (another entry raises WrongOldFileError\n"
"naming it: nothing the user added is lost). The new tree is staged beside\n"
"`dir` and swapped with it in one step where the file system can exchange\n"
"directories; until then `dir` is untouched. Tree patches always carry\n"
"digests, so a wrong or already updated tree is refused.");

static PyObject* kovrel_tree_patch_inplace(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_tree_call(TREE_PATCH_INPLACE, args, kwargs);
}

PyDoc_STRVAR(tree_verify_doc,
"tree_verify(old_dir, patch_path, *, threads=0, progress=None)\n"
"--\n"
"\n"
"Check that the tree patch `patch_path` applies to the tree `old_dir`, as\n"
"tree_patch() does, writing nothing (the command's --test). Returns None\n"
"or raises as tree_patch() would.");

static PyObject* kovrel_tree_verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  return run_tree_call(TREE_VERIFY, args, kwargs);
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
    {"file_info", kovrel_file_info, METH_O, file_info_doc},
    {"estimate_memory", (PyCFunction)(void (*)(void))kovrel_estimate_memory,
     METH_VARARGS | METH_KEYWORDS, estimate_memory_doc},
    {"verify", (PyCFunction)(void (*)(void))kovrel_verify, METH_VARARGS | METH_KEYWORDS,
     verify_doc},
    {"file_verify", (PyCFunction)(void (*)(void))kovrel_file_verify,
     METH_VARARGS | METH_KEYWORDS, file_verify_doc},
    {"tree_diff", (PyCFunction)(void (*)(void))kovrel_tree_diff, METH_VARARGS | METH_KEYWORDS,
     tree_diff_doc},
    {"tree_patch", (PyCFunction)(void (*)(void))kovrel_tree_patch,
     METH_VARARGS | METH_KEYWORDS, tree_patch_doc},
    {"tree_patch_inplace", (PyCFunction)(void (*)(void))kovrel_tree_patch_inplace,
     METH_VARARGS | METH_KEYWORDS, tree_patch_inplace_doc},
    {"tree_verify", (PyCFunction)(void (*)(void))kovrel_tree_verify,
     METH_VARARGS | METH_KEYWORDS, tree_verify_doc},
    {"tree_info", kovrel_tree_info, METH_O, tree_info_doc},
    {NULL, NULL, 0, NULL},
};

// The size -1 says that the module keeps its state in C globals, namely the exception classes and
// the main thread's ident, and so does not support several interpreters.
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

/* Adds a new exception class `kovrel.<name>` deriving from `base`, whose
 * class attribute `status` is `status` (None: -1) and, for the base class,
 * `filename` None: an instance made by hand has both. */
static PyObject* add_exception(PyObject* module, const char* name, const char* doc,
                               PyObject* base, int status) {
  char qualified[64];
  snprintf(qualified, sizeof qualified, "kovrel.%s", name);
  PyObject* attrs = PyDict_New();
  if (attrs == NULL) return NULL;
  // A negative status marks the base class, whose instances have no code until raise_kovrel sets
  // one.
  PyObject* code = status >= 0 ? PyLong_FromLong(status) : Py_NewRef(Py_None);
  // Only the class that derives straight from Exception gets `filename`; the others inherit it
  // from Error.
  if (code == NULL || PyDict_SetItemString(attrs, "status", code) < 0 ||
      (base == PyExc_Exception && PyDict_SetItemString(attrs, "filename", Py_None) < 0)) {
    Py_XDECREF(code);
    Py_DECREF(attrs);
    return NULL;
  }
  Py_DECREF(code);
  PyObject* type = PyErr_NewExceptionWithDoc(qualified, doc, base, attrs);
  Py_DECREF(attrs);
  if (type == NULL) return NULL;
  // PyModule_AddObjectRef takes its own reference, so on failure the one from the creation has to
  // be dropped here.
  if (PyModule_AddObjectRef(module, name, type) < 0) {
    Py_DECREF(type);
    return NULL;
  }
  return type; /* the module's reference keeps it alive; this one is ours */
}

// Asks the threading module instead of taking the current thread, because the import may run on
// another one. A failure does not stop the import: the result is 0, and calls without a progress
// callback then do not watch for signals.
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
  // Covers a failure at any of the steps above, including an ident that is no int, and clears it
  // so that the import does not end with an exception set.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    value = 0;
  }
  return value;
}

// Creates Error first, because the other classes take it as their base. The chain stops at the
// first failure and leaves that exception set for the module's init to pass on.
static int add_exceptions(PyObject* module) {
  return (Error = add_exception(module, "Error",
                                "A kovrel call failed; `status` is the library's code (None "
                                "when unknown), `filename` the file concerned or None.",
                                PyExc_Exception, -1)) != NULL &&
         (CorruptPatchError = add_exception(module, "CorruptPatchError",
                                            "The patch is malformed or damaged.", Error,
                                            KOVREL_ERROR_CORRUPT_PATCH)) != NULL &&
         (WrongOldFileError = add_exception(
              module, "WrongOldFileError",
              "The old file is not the one the patch was made from (checksummed patches).",
              Error, KOVREL_ERROR_WRONG_OLD_FILE)) != NULL &&
         (TooLargeError = add_exception(module, "TooLargeError",
                                        "An input, or the patch, exceeds the format's limits.",
                                        Error, KOVREL_ERROR_TOO_LARGE)) != NULL &&
         (CallCancelledError = add_exception(
              module, "CallCancelledError",
              "The progress callback cancelled the call by returning False.", Error,
              KOVREL_ERROR_CANCELLED)) != NULL &&
         (UnsupportedError = add_exception(module, "UnsupportedError",
                                           "This build of the library lacks the operation.",
                                           Error, KOVREL_ERROR_UNSUPPORTED)) != NULL &&
         (UncheckedPatchError = add_exception(
              module, "UncheckedPatchError",
              "file_patch_inplace() refused a patch without checksums.", Error,
              KOVREL_ERROR_INVALID_ARGUMENT)) != NULL;
}

// The declaration ahead of the definition satisfies compilers that warn about external functions
// without a prototype.
PyMODINIT_FUNC PyInit__kovrel(void);

PyMODINIT_FUNC PyInit__kovrel(void) {
  // Completes the static type before it is published; its inherited slots, such as tp_alloc used
  // by index_new, are filled in here.
  if (PyType_Ready(&IndexType) < 0) return NULL;
  PyObject* module = PyModule_Create(&module_def);
  if (module == NULL) return NULL;
  // The two versions are recorded separately because one comes from the library at run time and
  // the other from the header at build time, so Python code can compare them.
  if (!add_exceptions(module) || PyModule_AddObjectRef(module, "Index", (PyObject*)&IndexType) < 0 ||
      PyModule_AddStringConstant(module, "library_version", kovrel_version_string()) < 0 ||
      PyModule_AddStringConstant(module, "header_version", KOVREL_VERSION_STRING) < 0) {
    Py_DECREF(module);
    return NULL;
  }
  // Done last, as it cannot fail the import. Until it has run the ident is 0, which make_options
  // reads as unknown.
  main_thread_ident = find_main_thread_ident();
  return module;
}

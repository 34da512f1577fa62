// SPDX-License-Identifier: MIT
/* kovrel: binary delta creation and application as a library.
 *
 * A patch turns an old byte string into a new one. kovrel_create compares the
 * two and writes the patch; kovrel_apply rebuilds the new bytes from the old
 * ones and the patch, exactly. The patch format is described in FORMAT.md.
 *
 * Conventions of every call:
 *   - Every function returns a kovrel_status; KOVREL_OK (0) is success.
 *   - The library never prints, never exits, never installs signal handlers
 *     and leaves no thread running when a call returns.
 *   - Callbacks are called from the calling thread only, never concurrently
 *     (unless kovrel_options_set_shared_reads says the old file's may be).
 *   - Output is identical whatever the thread count or the machine.
 */
#ifndef KOVREL_H
#define KOVREL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVREL_VERSION_MAJOR 0
#define KOVREL_VERSION_MINOR 2
#define KOVREL_VERSION_PATCH 0
#define KOVREL_VERSION_STRING "0.2.0"
#define KOVREL_VERSION_NUMBER \
  (KOVREL_VERSION_MAJOR * 10000 + KOVREL_VERSION_MINOR * 100 + KOVREL_VERSION_PATCH)

#if defined(__GNUC__) && defined(KOVREL_BUILDING_SHARED)
#define KOVREL_API __attribute__((visibility("default")))
#else
#define KOVREL_API
#endif

/* Outcome of a call. */
typedef enum kovrel_status {
  KOVREL_OK = 0,
  KOVREL_ERROR_CORRUPT_PATCH = 1,  /* the patch is malformed or damaged */
  KOVREL_ERROR_TOO_LARGE = 2,      /* an input, or the patch, exceeds the format's limits */
  KOVREL_ERROR_NO_MEMORY = 3,      /* an allocation failed */
  KOVREL_ERROR_READ = 4,           /* a read-at callback reported a failure */
  KOVREL_ERROR_WRITE = 5,          /* a write callback reported a failure */
  KOVREL_ERROR_CANCELLED = 6,      /* the progress callback asked to stop */
  KOVREL_ERROR_INVALID_ARGUMENT = 7, /* a null pointer or an impossible value */
  KOVREL_ERROR_INTERNAL = 8,       /* the compression library failed unexpectedly */
  KOVREL_ERROR_WRONG_OLD_FILE = 9, /* the patch's checksums show the old bytes are not the
                                      ones it was made from */
  KOVREL_ERROR_UNSUPPORTED = 10,   /* not in this build (kovrel_create* of an apply-only
                                      library) */
  KOVREL_ERROR_IO = 11             /* a file call's system call failed: kovrel_last_error
                                      says which file, which operation and errno */
} kovrel_status;

/* The largest input, in bytes, that either engine takes: 2^62. */
#define KOVREL_MAX_INPUT_SIZE 4611686018427387904LL
/* The size of a patch's header, its first bytes. */
#define KOVREL_HEADER_SIZE 32

/* A short English name of `status` ("corrupt patch", ...); never null. */
KOVREL_API const char* kovrel_status_name(int status);

/* The input or output a failure concerns. */
typedef enum kovrel_role {
  KOVREL_ROLE_NONE = 0,
  KOVREL_ROLE_OLD = 1,
  KOVREL_ROLE_NEW = 2,
  KOVREL_ROLE_PATCH = 3
} kovrel_role;

/* Detail of the last call on the calling thread that failed. Every call that
 * returns a status other than KOVREL_OK records it (the record is the
 * thread's own, so concurrent calls on other threads never touch it); calls
 * that succeed leave it as it was. */
typedef struct kovrel_error_info {
  int status;            /* the kovrel_status that call returned (KOVREL_OK when none failed yet) */
  int role;              /* kovrel_role: the input or output the failure concerns */
  int sys_errno;         /* errno of the failed system call or callback; 0 when none */
  int library_code;      /* the compression library's code for KOVREL_ERROR_INTERNAL; 0 otherwise */
  const char* operation; /* static text of the failed operation: "open", "read", "write",
                            "sync", "rename", ...; "" when none; never null */
} kovrel_error_info;

/* Copies the first min(info_size, sizeof(kovrel_error_info)) bytes of the
 * calling thread's record to *info (pass sizeof *info: the struct may grow at
 * its end in later versions, and an older caller then gets the fields it
 * knows). Returns KOVREL_OK, or KOVREL_ERROR_INVALID_ARGUMENT for a null
 * info (which does not change the record). */
KOVREL_API int kovrel_last_error(kovrel_error_info* info, size_t info_size);

/* KOVREL_VERSION_NUMBER and KOVREL_VERSION_STRING of the linked library. */
KOVREL_API unsigned kovrel_version_number(void);
KOVREL_API const char* kovrel_version_string(void);

/* What a long call is doing when it reports progress. */
typedef enum kovrel_stage {
  KOVREL_STAGE_SORT = 1,   /* creation: sorting the old bytes */
  KOVREL_STAGE_SCAN = 2,   /* creation: comparing the new bytes (done/total: new bytes) */
  KOVREL_STAGE_WRITE = 3,  /* creation: writing the patch (done/total: patch bytes) */
  KOVREL_STAGE_APPLY = 4   /* application: new bytes rebuilt so far (trees: also the bytes
                              of whole files checked or copied) */
} kovrel_stage;

/* Receives `len` bytes of output, in order. Returns 0 on success; any other
 * value stops the call, which then returns KOVREL_ERROR_WRITE. */
typedef int (*kovrel_write_fn)(void* opaque, const void* buf, size_t len);

/* Reads up to `len` bytes at `offset` into `buf` and stores the count in
 * *got; a count below `len` means the data ends there. Returns 0 on success;
 * any other value stops the call, which then returns KOVREL_ERROR_READ. */
typedef int (*kovrel_read_at_fn)(void* opaque, uint64_t offset, void* buf, size_t len,
                                 size_t* got);

/* Called now and then with the work done and the work in all of `stage`.
 * Returns 0 to go on; any other value cancels the call, which then returns
 * KOVREL_ERROR_CANCELLED having written nothing more. */
typedef int (*kovrel_progress_fn)(void* opaque, uint64_t done, uint64_t total,
                                  kovrel_stage stage);

/* Settings of a call. A null kovrel_options* means the defaults: every core
 * of the process's CPU affinity mask, no progress callback. */
typedef struct kovrel_options kovrel_options;

/* Returns new default options, or null when the allocation fails. */
KOVREL_API kovrel_options* kovrel_options_create(void);
/* Releases `options` (null is allowed). */
KOVREL_API void kovrel_options_free(kovrel_options* options);
/* Number of threads a call may use; 0 (the default) means every core of the
 * affinity mask, and a larger count is clamped to those cores. Inputs too
 * small to gain from threads are handled on the calling thread alone. The
 * output never depends on it. */
KOVREL_API int kovrel_options_set_threads(kovrel_options* options, unsigned threads);
/* Installs (or, with a null `fn`, removes) the progress callback. */
KOVREL_API int kovrel_options_set_progress(kovrel_options* options, kovrel_progress_fn fn,
                                           void* opaque);

/* Creation appends the checksum trailer (the old and new files' sizes and
 * SHA-256 digests, see FORMAT.md) when `enable` is non-zero; application
 * always checks a trailer that is present. Default 0: the patch is exactly
 * the base format, byte for byte. */
KOVREL_API int kovrel_options_set_checksums(kovrel_options* options, int enable);

/* How hard creation works for a small patch. DEFAULT writes the patch of the
 * plain scan, always the same bytes for the same inputs; BEST tries several
 * ways of describing the new file and writes the smallest, never larger than
 * the DEFAULT patch nor than the new file stored whole, in the same format
 * (any reader applies it), taking a few times as long. */
typedef enum kovrel_effort { KOVREL_EFFORT_DEFAULT = 0, KOVREL_EFFORT_BEST = 1 } kovrel_effort;
/* Sets the effort of kovrel_create (a kovrel_effort value); any other value
 * gives KOVREL_ERROR_INVALID_ARGUMENT and leaves the options unchanged. */
KOVREL_API int kovrel_options_set_effort(kovrel_options* options, int effort);

/* The patch format creation writes. CLASSIC (the default) is the base format
 * that every reader applies, byte for byte as always; FORMAT_2 is this
 * library's own (docs/FORMAT.md): smaller patches, faster application, sizes
 * and digests always present. Application reads either, told by the magic. */
typedef enum kovrel_format { KOVREL_FORMAT_CLASSIC = 1, KOVREL_FORMAT_2 = 2 } kovrel_format;
/* Sets the format of the creation calls (a kovrel_format value); any other
 * value gives KOVREL_ERROR_INVALID_ARGUMENT and leaves the options unchanged. */
KOVREL_API int kovrel_options_set_format(kovrel_options* options, int format);

/* Takes now the working memory that kovrel_create needs for an old file of
 * `old_size` bytes (its suffix array: four bytes per old byte and four
 * more), so that a lack of memory is known before anything else is read.
 * The next kovrel_create on these options with an old file of exactly that
 * size uses it and gives it back on return; any other call allocates its
 * own. A second reservation replaces the first; kovrel_options_free
 * releases one never used. Returns KOVREL_ERROR_NO_MEMORY (nothing held)
 * or KOVREL_ERROR_TOO_LARGE for an old_size above KOVREL_MAX_INPUT_SIZE;
 * KOVREL_ERROR_UNSUPPORTED in the apply-only library. Options that are
 * shared by concurrent calls should not hold a reservation: one of those
 * calls takes it. */
KOVREL_API int kovrel_options_reserve_memory(kovrel_options* options, size_t old_size);

/* With `enable` non-zero, the old file's read_at of kovrel_apply may be
 * called from a thread of the library's, at the same time as from the
 * calling thread (pread on a descriptor may), so that the old file's digest
 * of a patch with checksums is taken beside the rebuild. Default 0: the
 * callback runs on the calling thread only. */
KOVREL_API int kovrel_options_set_shared_reads(kovrel_options* options, int enable);

/* A read-only input given by a callback: `size` bytes readable through
 * `read_at`. */
typedef struct kovrel_source {
  kovrel_read_at_fn read_at;
  void* opaque;
  uint64_t size;
} kovrel_source;

/* Creates the patch that turns old[0..old_size) into new[0..new_size) and
 * hands it to `write` front to back. Each input may have up to
 * KOVREL_MAX_INPUT_SIZE bytes (KOVREL_ERROR_TOO_LARGE otherwise, and when
 * the patch would not fit the format's 63-bit fields; nothing is written
 * then). Memory: about five
 * times old_size plus new_size; with 4 or more threads and an old file of 4
 * to 16 MiB, at most 72 MiB more while its suffixes are sorted. On
 * failure the bytes already written are an incomplete patch. */
KOVREL_API int kovrel_create(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                             size_t new_size, kovrel_write_fn write, void* write_opaque,
                             const kovrel_options* options);

/* kovrel_create into a buffer that the library allocates: on KOVREL_OK,
 * *patch holds *patch_size bytes to be released with kovrel_free; on failure
 * *patch is null and *patch_size 0. */
KOVREL_API int kovrel_create_to_buffer(const uint8_t* old_data, size_t old_size,
                                       const uint8_t* new_data, size_t new_size,
                                       uint8_t** patch, size_t* patch_size,
                                       const kovrel_options* options);

/* An old file sorted once, for many creations against it: an update server
 * that makes patches from one old build to many new ones, or a caller that
 * retries with other options, pays the old file's sort (most of a
 * creation's time on large files) once. */
typedef struct kovrel_index kovrel_index;

/* Sorts old[0..old_size) for kovrel_index_create_patch and stores the new
 * index in *index (null on failure). The index refers to old_data, which is
 * not copied: it must stay alive and unchanged until kovrel_index_free.
 * Memory: four bytes per old byte and four more, and up to 17 MiB of search
 * aids, held until the index is freed (a reservation of
 * kovrel_options_reserve_memory for that size is used). Of `options`, the threads and the progress callback (stage SORT)
 * apply. KOVREL_ERROR_INVALID_ARGUMENT for a null index or old_data (with a
 * non-zero size), KOVREL_ERROR_TOO_LARGE above KOVREL_MAX_INPUT_SIZE,
 * KOVREL_ERROR_NO_MEMORY, KOVREL_ERROR_CANCELLED, and
 * KOVREL_ERROR_UNSUPPORTED in the apply-only library. */
KOVREL_API int kovrel_index_create(const uint8_t* old_data, size_t old_size,
                                   const kovrel_options* options, kovrel_index** index);

/* kovrel_create of the index's old file and new[0..new_size): the same
 * patch, byte for byte, for the same options, and the same statuses, without
 * sorting the old file again (progress: SCAN and WRITE). Any number of
 * threads may call it on one index at once. Memory: about new_size and the
 * compressed streams beside the index. With a memory limit in `options`,
 * the windowed creation of kovrel_create, which sorts its windows itself. */
KOVREL_API int kovrel_index_create_patch(const kovrel_index* index, const uint8_t* new_data,
                                         size_t new_size, kovrel_write_fn write,
                                         void* write_opaque, const kovrel_options* options);

/* Releases `index` (null is allowed); no call may be using it. */
KOVREL_API void kovrel_index_free(kovrel_index* index);

/* Releases a buffer allocated by the library (null is allowed). */
KOVREL_API void kovrel_free(void* buffer);

/* Rebuilds the new bytes from the old bytes and a patch, handing them to
 * `write` front to back as they are rebuilt; memory stays bounded (a few
 * tens of MB) whatever the sizes. Every malformed or damaged patch gives
 * KOVREL_ERROR_CORRUPT_PATCH, also when `write` failed earlier: a write
 * failure stops the output, not the checking, and KOVREL_ERROR_WRITE is
 * returned only for a patch that is intact. Bytes written before a refusal
 * are not a valid new file: write them somewhere temporary.
 * A patch that ends in a checksum trailer is checked against it: an old
 * file of another size is refused with KOVREL_ERROR_WRONG_OLD_FILE before
 * anything is read or written; the old file's digest is taken while the
 * patch is decoded and a mismatch gives KOVREL_ERROR_WRONG_OLD_FILE at the
 * end (it wins over KOVREL_ERROR_WRITE; a damaged stream still gives
 * KOVREL_ERROR_CORRUPT_PATCH); a rebuilt file whose size or digest differs
 * from the trailer's, or a damaged trailer, gives KOVREL_ERROR_CORRUPT_PATCH.
 * With checksums the old file is read whole, front to back, once more. */
KOVREL_API int kovrel_apply(const kovrel_source* old_file, const kovrel_source* patch,
                            kovrel_write_fn write, void* write_opaque,
                            const kovrel_options* options);

/* kovrel_apply with the old bytes and the patch in memory. */
KOVREL_API int kovrel_apply_buffers(const uint8_t* old_data, size_t old_size,
                                    const uint8_t* patch, size_t patch_size,
                                    kovrel_write_fn write, void* write_opaque,
                                    const kovrel_options* options);

/* kovrel_apply into a buffer that the library allocates (the twin of
 * kovrel_create_to_buffer): on KOVREL_OK *new_data holds *new_size bytes, to
 * be released with kovrel_free (a new file of 0 bytes may give a null
 * pointer); on failure *new_data is null and *new_size 0. The buffer grows
 * as the bytes are rebuilt, so a header that claims a large file costs
 * nothing before its bytes are there. */
KOVREL_API int kovrel_apply_to_buffer(const uint8_t* old_data, size_t old_size,
                                      const uint8_t* patch, size_t patch_size,
                                      uint8_t** new_data, size_t* new_size,
                                      const kovrel_options* options);

/* What a patch holds, read from its header and trailer without applying it
 * (filled by kovrel_patch_info, whose name C does not allow for the type). */
typedef struct kovrel_patch_details {
  uint64_t new_size;                            /* from the header */
  uint64_t control_size, diff_size, extra_size; /* compressed stream sizes (extra: to the end
                                                   of the patch, or to the trailer) */
  uint64_t patch_size;                          /* the whole patch, trailer included */
  int has_checksums;                            /* a valid trailer is present */
  uint64_t old_size;                            /* trailer: the old file's size (0 without) */
  uint8_t old_sha256[32];                       /* trailer: the digests (zero without) */
  uint8_t new_sha256[32];
  int format;          /* the patch's kovrel_format: KOVREL_FORMAT_CLASSIC or KOVREL_FORMAT_2
                          (a format-2 patch always has checksums: its header holds them) */
  int transform;       /* format 2: the transform id of FORMAT.md (0: none) */
  unsigned codecs;     /* format 2: bit k set when a stream is stored with codec k of
                          FORMAT.md (0 stored, 1 zstd, 2 zeros, 3 LZMA2,
                          4 zero runs) */
  uint64_t blocks;     /* format 2: the blocks of the new file */
} kovrel_patch_details;

/* Reads the header and the trailer of `patch` (only those bytes; of a
 * format-2 patch its header and block table, whose stream sizes are the
 * sums over the blocks) and fills
 * the first min(info_size, sizeof(kovrel_patch_details)) bytes of *info (pass
 * sizeof *info: the struct may grow at its end). KOVREL_ERROR_CORRUPT_PATCH
 * for a malformed header, a header whose streams pass the patch's end, or a
 * damaged trailer; KOVREL_ERROR_READ when the callback fails. Bytes after the
 * extra stream that are not a trailer are counted in extra_size, as the
 * format ignores them. The streams themselves are not checked: only
 * kovrel_apply tells whether a patch is intact. */
KOVREL_API int kovrel_patch_info(const kovrel_source* patch, kovrel_patch_details* info,
                                 size_t info_size);

/* Checks the first `size` bytes of a patch at `bytes` as every reader does
 * before anything else: a whole header (KOVREL_HEADER_SIZE bytes), its magic
 * and no negative field. KOVREL_OK, or KOVREL_ERROR_CORRUPT_PATCH; null
 * `bytes` with a non-zero size gives KOVREL_ERROR_INVALID_ARGUMENT. The rest
 * of the patch is not looked at (kovrel_patch_info reads its trailer). */
KOVREL_API int kovrel_check_header(const uint8_t* bytes, size_t size);

/* File-path calls with the commands' output safety. The output is written to
 * a temporary file in its directory and renamed into place only when it is
 * complete and checked, so no failure leaves a partial file; a file with
 * several hard links (or a writable file in a directory that refuses new
 * files) is updated in place from a complete, synced staged copy, with every
 * catchable signal held off during that copy; the owner, group and whole mode
 * of a replaced file are kept where the process may set them; a path naming
 * an open descriptor of the process (/dev/stdout, /dev/fd/N) is written
 * through it, after the whole result is known good for kovrel_apply_file,
 * which stages it meanwhile in an unnamed file in $TMPDIR (else /tmp; that
 * file keeps its file system's reserve free, as a staged input does below).
 * old_path may equal new_path (an in-place update). "-" has no special
 * meaning here. Block devices are read by position. Inputs that cannot be
 * positioned (a pipe, a FIFO) are read once: into memory up to 4 MiB, past
 * that into an unnamed file in $TMPDIR (operation "stage" when that file
 * cannot be made or written, errno ENOSPC also where it would take its file
 * system below a reserve of 5% of its size, at most 1 GiB, so that an endless
 * input fills no disk); kovrel_create_file then loads them whole. No signal handler is installed: a process killed during
 * a call may leave a ".kovrel-tmp-XXXXXX" file behind only where the file
 * system lacks unnamed temporary files. A failed system call gives
 * KOVREL_ERROR_IO with the file (role), the operation and errno in
 * kovrel_last_error; the other statuses are those of kovrel_create and
 * kovrel_apply. kovrel_create_file refuses a patch path that is the old or
 * the new file with KOVREL_ERROR_INVALID_ARGUMENT (role KOVREL_ROLE_PATCH),
 * kovrel_apply_file a new path that is the patch with the same status (role
 * KOVREL_ROLE_NEW). An old file that is a block device at least as large as
 * a checksum trailer's recorded old size is taken to be that many bytes from
 * its start. */
KOVREL_API int kovrel_create_file(const char* old_path, const char* new_path,
                                  const char* patch_path, const kovrel_options* options);
KOVREL_API int kovrel_apply_file(const char* old_path, const char* new_path,
                                 const char* patch_path, const kovrel_options* options);

/* An upper bound of the peak memory that kovrel_create (and the kovrel
 * command, which holds both files in memory as the caller of kovrel_create
 * does) takes for an old file of `old_size` bytes and a new one of
 * `new_size`, with the threads, effort and checksums of `options` (null: the
 * defaults), known before anything is read or sorted. *resident_bytes is
 * the memory it touches, the two inputs included; *virtual_bytes the address
 * space it maps, which RLIMIT_AS limits: the resident memory plus each
 * thread's stack and malloc arena (glibc reserves 64 MiB of address space
 * per arena). With a memory limit (kovrel_options_set_memory_limit) the
 * resident figure is the lesser of the limit and what the whole-file
 * creation would take: a limit is a ceiling, not a need. Any sizes are
 * accepted (the figures saturate at UINT64_MAX). kovrel_create_to_buffer
 * takes the patch's size more. Returns KOVREL_OK,
 * KOVREL_ERROR_INVALID_ARGUMENT for a null output, KOVREL_ERROR_UNSUPPORTED
 * in the apply-only library. */
KOVREL_API int kovrel_estimate_create_memory(uint64_t old_size, uint64_t new_size,
                                             const kovrel_options* options,
                                             uint64_t* resident_bytes, uint64_t* virtual_bytes);

/* The smallest memory limit creation works within: 32 MiB. */
#define KOVREL_MIN_MEMORY_LIMIT (UINT64_C(32) << 20)

/* Bounds creation's working memory to `bytes` (the caller's own buffers not
 * counted): the old file is then sorted and compared a window at a time,
 * each part of the new file against the window that serves it best, so that
 * files of any size are compared. The patch is in the format the options
 * ask for (the classic one: any reader applies it), its bytes set by the
 * inputs, the limit and the format alone; it
 * is larger than the whole-file patch where data moved farther than a
 * window reaches (on executables within a few percent; on an ext4 disk
 * image of 1 GiB at a limit of 256 MiB 1.10 times). The compressed streams wait in unlinked temporary
 * files in $TMPDIR (or /tmp) once they outgrow a few MiB. --best and the
 * memory reservation have no effect on such a creation. Format 2 is written
 * within limits from 64 MiB (a smaller one gives KOVREL_ERROR_UNSUPPORTED at
 * creation), without the executable transform, which needs both files
 * whole. 0, the default:
 * no limit, the whole-file creation, byte for byte. A limit below
 * KOVREL_MIN_MEMORY_LIMIT gives KOVREL_ERROR_INVALID_ARGUMENT and leaves the
 * options unchanged. */
KOVREL_API int kovrel_options_set_memory_limit(kovrel_options* options, uint64_t bytes);

/* kovrel_create with both inputs read through read-at callbacks. With a
 * memory limit (kovrel_options_set_memory_limit) they are read by position,
 * never whole, and may have any size; without one they are read whole into
 * memory first and the patch is kovrel_create's. KOVREL_ERROR_READ when a
 * callback fails or a source ends before its size (role and errno in
 * kovrel_last_error); KOVREL_ERROR_IO when a temporary file fails; the
 * other statuses are kovrel_create's. */
KOVREL_API int kovrel_create_sources(const kovrel_source* old_file, const kovrel_source* new_file,
                                     kovrel_write_fn write, void* write_opaque,
                                     const kovrel_options* options);

/* Release trees: one patch from one directory tree to the next
 * (docs/FORMAT.md, "Tree patches"). The patch holds a manifest (every path,
 * kind, mode and size; tags that name a wrong old file or a damaged new
 * one, and digests over all of them; symlink targets; directories) and
 * one content patch that rebuilds the new files that are not references to
 * old ones. Symbolic links are never followed. Regular files, directories
 * and symbolic links are carried; hard links and identical files are kept
 * as such; owners and times are not carried.
 *
 * Every tree call returns a kovrel_status and records a failure as the
 * other calls do; kovrel_tree_failed_path then names the entry concerned,
 * relative to its tree (the role says which: KOVREL_ROLE_OLD, _NEW, or
 * _PATCH for the patch file). KOVREL_ERROR_WRONG_OLD_FILE: the old tree
 * lacks an entry, has one of another kind or size, or a file whose digest
 * differs (named, or "" when only the tree's whole check failed);
 * KOVREL_ERROR_CORRUPT_PATCH: a damaged or hostile patch, or a rebuilt file
 * whose digest differs (named); KOVREL_ERROR_IO: a system call failed
 * (operation and errno in kovrel_last_error); KOVREL_ERROR_UNSUPPORTED: an
 * entry that is no regular file, directory or symlink (kovrel_tree_create),
 * or creation in the apply-only library; KOVREL_ERROR_CANCELLED: the
 * progress callback asked to stop (nothing is left behind). */

/* Writes the patch that turns the tree at old_dir into the tree at new_dir
 * to patch_path (replaced whole or not at all, as kovrel_create_file does;
 * a patch path within either tree is refused with
 * KOVREL_ERROR_INVALID_ARGUMENT, role KOVREL_ROLE_PATCH).
 * The threads, memory limit and progress of `options` hold for the content
 * patch (the memory limit bounds it as for two files); it is made with
 * KOVREL_EFFORT_BEST when the options ask for it or the new files it
 * rebuilds hold at least 1 MiB, else with the default effort. Output is
 * identical whatever the thread count. */
KOVREL_API int kovrel_tree_create(const char* old_dir, const char* new_dir,
                                  const char* patch_path, const kovrel_options* options);

/* Builds the new tree at new_dir, which must not exist, from the old tree
 * at old_dir (left as it is) and the tree patch at patch_path. All or
 * nothing: the patch is checked, the old files it needs are checked against
 * their digests, and the new tree is built in a hidden directory beside
 * new_dir (".NAME.kovrel-XXXXXX", same file system), every file checked
 * against its digest, synced, and only then renamed to new_dir (never over
 * an entry that appeared meanwhile). A refusal, a failure or a cancellation
 * removes what was built; only a kill that cannot be caught (SIGKILL, a
 * crash) may leave the hidden directory, never a partial new_dir. Entries
 * of the old tree that the patch does not list are ignored. */
KOVREL_API int kovrel_tree_apply(const char* old_dir, const char* new_dir,
                                 const char* patch_path, const kovrel_options* options);

/* Updates the tree at dir in place: as kovrel_tree_apply, and dir must hold
 * exactly the entries the patch lists for the old tree (any other entry is
 * refused with KOVREL_ERROR_WRONG_OLD_FILE, named), so that nothing the
 * user added is lost. The new tree is staged beside dir, unchanged files
 * hard-linked into it where their mode is kept, and then swapped with dir
 * in one step (renameat2 RENAME_EXCHANGE); where the file system cannot
 * exchange, dir is renamed aside and the new tree renamed to it, a moment
 * in which dir does not exist. The old tree is then removed. Until the
 * swap dir is untouched. */
KOVREL_API int kovrel_tree_apply_in_place(const char* dir, const char* patch_path,
                                          const kovrel_options* options);

/* Checks that the tree patch applies to the tree at old_dir, as
 * kovrel_tree_apply does, writing nothing. */
KOVREL_API int kovrel_tree_test(const char* old_dir, const char* patch_path,
                                const kovrel_options* options);

/* What a tree patch does to one path, for kovrel_tree_list. */
typedef enum kovrel_tree_change {
  KOVREL_TREE_ADDED = 1,     /* a path the old tree lacks */
  KOVREL_TREE_REMOVED = 2,   /* a path the new tree lacks */
  KOVREL_TREE_RENAMED = 3,   /* a new path whose file comes from old_path, which the new
                                tree lacks (changed too when `changed`) */
  KOVREL_TREE_CHANGED = 4,   /* a path in both trees with other content, mode or kind */
  KOVREL_TREE_UNCHANGED = 5  /* a path in both trees, as it was */
} kovrel_tree_change;

/* The kind of a tree entry. */
typedef enum kovrel_tree_kind {
  KOVREL_TREE_DIRECTORY = 1,
  KOVREL_TREE_FILE = 2,
  KOVREL_TREE_SYMLINK = 3,
  KOVREL_TREE_HARD_LINK = 4  /* another name of a file listed before it */
} kovrel_tree_kind;

typedef struct kovrel_tree_entry {
  int change;            /* kovrel_tree_change */
  int kind;              /* kovrel_tree_kind (of the new entry; the old one's if removed) */
  int changed;           /* RENAMED: non-zero when the content changed too */
  uint32_t mode;         /* permission bits (0 for symlinks) */
  uint64_t size;         /* files: bytes of a file the patch rebuilds (0 for a file copied
                            whole from the old tree and a removed file: the patch does not
                            record their sizes, the old tree's listing does); symlinks:
                            the target's length */
  const char* path;      /* the path (NUL-terminated; valid during the callback) */
  const char* old_path;  /* RENAMED: where it was; else null */
} kovrel_tree_entry;

/* Receives one entry; returns 0 to go on, anything else stops the listing,
 * which then returns KOVREL_ERROR_CANCELLED. */
typedef int (*kovrel_tree_list_fn)(void* opaque, const kovrel_tree_entry* entry);

/* Reads and checks the header and manifest of the tree patch at patch_path
 * and calls `fn` for every path the patch carries: every path that is not
 * unchanged, and the unchanged ones that others take content from or that
 * hold a carried path (an unchanged path the patch does not carry is read
 * from the old tree when applying, and not listed); new paths in order,
 * then the removed ones. The content patch is not applied. */
KOVREL_API int kovrel_tree_list(const char* patch_path, kovrel_tree_list_fn fn, void* opaque);

/* True (1) when the file at `path` begins as a tree patch does, 0 when it
 * does not or cannot be read. */
KOVREL_API int kovrel_is_tree_patch(const char* path);

/* Copies the path that the calling thread's last failed tree call concerns
 * (see above) into buf[0..size), NUL-terminated and cut short to fit, and
 * returns its full length; an empty path when that call named none. */
KOVREL_API size_t kovrel_tree_failed_path(char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KOVREL_H */

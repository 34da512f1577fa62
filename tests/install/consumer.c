// SPDX-License-Identifier: MIT
/* Installed-package check, C side: built through pkg-config or CMake against
 * the installed header and library only. Applies a patch the tools made, and
 * checks a refusal and a status name. Against the full library it also makes
 * a patch and round-trips it; against the apply-only library
 * (KOVREL_CONSUMER_APPLY_ONLY) creation must say it is unsupported. */
#include <kovrel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "consumer_data.h"

struct buffer {
  unsigned char data[4096];
  size_t size;
};

static int append(void* opaque, const void* buf, size_t len) {
  struct buffer* out = (struct buffer*)opaque;
  if (len > sizeof out->data - out->size) return 1;
  memcpy(out->data + out->size, buf, len);
  out->size += len;
  return 0;
}

static int fail(const char* what, int status) {
  fprintf(stderr, "consumer.c: %s: %s\n", what, kovrel_status_name(status));
  return 1;
}

/* Applies `patch` to the old bytes and compares the result with the new. */
static int check_apply(const uint8_t* patch, size_t patch_size) {
  struct buffer rebuilt = {{0}, 0};
  int status = kovrel_apply_buffers(consumer_old, sizeof consumer_old, patch, patch_size, append,
                                    &rebuilt, NULL);
  if (status != KOVREL_OK) return fail("kovrel_apply_buffers", status);
  if (rebuilt.size != sizeof consumer_new ||
      memcmp(rebuilt.data, consumer_new, sizeof consumer_new) != 0) {
    fprintf(stderr, "consumer.c: the rebuilt bytes differ from the new bytes\n");
    return 1;
  }
  return 0;
}

int main(void) {
  uint8_t* patch = NULL;
  size_t patch_size = 1;
  unsigned char damaged[sizeof consumer_patch];
  struct buffer rebuilt = {{0}, 0};
  int status;

  if (strcmp(kovrel_version_string(), KOVREL_VERSION_STRING) != 0) {
    fprintf(stderr, "consumer.c: header %s, library %s\n", KOVREL_VERSION_STRING,
            kovrel_version_string());
    return 1;
  }
  if (check_apply(consumer_patch, sizeof consumer_patch) != 0) return 1;

  status = kovrel_create_to_buffer(consumer_old, sizeof consumer_old, consumer_new,
                                   sizeof consumer_new, &patch, &patch_size, NULL);
#ifdef KOVREL_CONSUMER_APPLY_ONLY
  if (status != KOVREL_ERROR_UNSUPPORTED || patch != NULL || patch_size != 0 ||
      strcmp(kovrel_status_name(status), "unsupported") != 0) {
    fprintf(stderr, "consumer.c: kovrel_create_to_buffer in the apply-only library gave %d (%s)\n",
            status, kovrel_status_name(status));
    return 1;
  }
  status = kovrel_create_file("old", "new", "patch", NULL);
  if (status != KOVREL_ERROR_UNSUPPORTED) {
    fprintf(stderr, "consumer.c: kovrel_create_file in the apply-only library gave %d (%s)\n",
            status, kovrel_status_name(status));
    return 1;
  }
#else
  if (status != KOVREL_OK) return fail("kovrel_create_to_buffer", status);
  status = check_apply(patch, patch_size);
  kovrel_free(patch);
  if (status != 0) return 1;
#endif

  /* A damaged magic must be refused, and named. */
  memcpy(damaged, consumer_patch, sizeof damaged);
  damaged[0] ^= 0xff;
  status = kovrel_apply_buffers(consumer_old, sizeof consumer_old, damaged, sizeof damaged, append,
                                &rebuilt, NULL);
  if (status != KOVREL_ERROR_CORRUPT_PATCH ||
      strcmp(kovrel_status_name(status), "corrupt patch") != 0) {
    fprintf(stderr, "consumer.c: damaged patch gave %d (%s)\n", status,
            kovrel_status_name(status));
    return 1;
  }
  printf("consumer.c: %s library %s checked\n",
#ifdef KOVREL_CONSUMER_APPLY_ONLY
         "apply-only",
#else
         "full",
#endif
         kovrel_version_string());
  return 0;
}

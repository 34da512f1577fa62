// SPDX-License-Identifier: MIT
/* Installed-package check, C side: built through pkg-config against the
 * installed header and library only. Makes a patch between two small buffers,
 * applies it, and checks the round trip, a refusal and a status name. */
#include <kovrel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int main(void) {
  static const unsigned char old_data[] = "the quick brown fox jumps over the lazy dog, twice: "
                                          "the quick brown fox jumps over the lazy dog";
  static const unsigned char new_data[] = "the quick brown cat jumps over the lazy dog, twice: "
                                          "the quick brown cat leaps over the lazy dog!";
  uint8_t* patch = NULL;
  size_t patch_size = 0;
  struct buffer rebuilt = {{0}, 0};
  int status;

  if (strcmp(kovrel_version_string(), KOVREL_VERSION_STRING) != 0) {
    fprintf(stderr, "consumer.c: header %s, library %s\n", KOVREL_VERSION_STRING,
            kovrel_version_string());
    return 1;
  }
  status = kovrel_create_to_buffer(old_data, sizeof old_data, new_data, sizeof new_data,
                                   &patch, &patch_size, NULL);
  if (status != KOVREL_OK) return fail("kovrel_create_to_buffer", status);
  status = kovrel_apply_buffers(old_data, sizeof old_data, patch, patch_size, append,
                                &rebuilt, NULL);
  if (status != KOVREL_OK) return fail("kovrel_apply_buffers", status);
  if (rebuilt.size != sizeof new_data || memcmp(rebuilt.data, new_data, sizeof new_data) != 0) {
    fprintf(stderr, "consumer.c: the rebuilt bytes differ from the new bytes\n");
    return 1;
  }

  /* A damaged magic must be refused, and named. */
  patch[0] ^= 0xff;
  rebuilt.size = 0;
  status = kovrel_apply_buffers(old_data, sizeof old_data, patch, patch_size, append,
                                &rebuilt, NULL);
  kovrel_free(patch);
  if (status != KOVREL_ERROR_CORRUPT_PATCH ||
      strcmp(kovrel_status_name(status), "corrupt patch") != 0) {
    fprintf(stderr, "consumer.c: damaged patch gave %d (%s)\n", status,
            kovrel_status_name(status));
    return 1;
  }
  printf("consumer.c: round trip of %zu bytes through a %zu-byte patch\n", sizeof new_data,
         patch_size);
  return 0;
}

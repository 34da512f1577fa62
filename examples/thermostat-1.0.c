/* thermostat: a small controller loop used as kovrel's sample program.
 * Version 1.0. Reads temperature samples from standard input (one per line,
 * in tenths of a degree) and prints the heater state for each sample. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define VERSION "1.0"
#define MAX_LINE 128
#define HISTORY 16

struct controller {
  int target;          /* tenths of a degree */
  int hysteresis;      /* tenths of a degree */
  int heating;         /* 1 while the heater is on */
  int history[HISTORY];
  int count;
};

static void controller_init(struct controller *c, int target, int hysteresis) {
  memset(c, 0, sizeof *c);
  c->target = target;
  c->hysteresis = hysteresis;
}

static int average(const struct controller *c) {
  int n = c->count < HISTORY ? c->count : HISTORY;
  long sum = 0;
  int i;
  if (n == 0) return 0;
  for (i = 0; i < n; i++) sum += c->history[i];
  return (int)(sum / n);
}

static void controller_step(struct controller *c, int sample) {
  int avg;
  c->history[c->count % HISTORY] = sample;
  c->count++;
  avg = average(c);
  if (c->heating && avg > c->target + c->hysteresis) c->heating = 0;
  if (!c->heating && avg < c->target - c->hysteresis) c->heating = 1;
}

static void print_state(const struct controller *c, int sample) {
  printf("sample %5d  average %5d  heater %s\n", sample, average(c),
         c->heating ? "on" : "off");
}

static int parse_sample(const char *line, int *out) {
  char *end;
  long v = strtol(line, &end, 10);
  if (end == line) return 0;
  if (v < -1000 || v > 1000) return 0;
  *out = (int)v;
  return 1;
}

static void usage(const char *prog) {
  fprintf(stderr, "usage: %s [target] [hysteresis]\n", prog);
  fprintf(stderr, "thermostat %s: reads samples in tenths of a degree\n",
          VERSION);
}

int main(int argc, char **argv) {
  struct controller c;
  char line[MAX_LINE];
  int target = 200, hysteresis = 5;
  if (argc > 3) {
    usage(argv[0]);
    return 2;
  }
  if (argc > 1) target = atoi(argv[1]);
  if (argc > 2) hysteresis = atoi(argv[2]);
  controller_init(&c, target, hysteresis);
  while (fgets(line, sizeof line, stdin) != NULL) {
    int sample;
    if (!parse_sample(line, &sample)) {
      fprintf(stderr, "skipping bad sample: %s", line);
      continue;
    }
    controller_step(&c, sample);
    print_state(&c, sample);
  }
  return 0;
}

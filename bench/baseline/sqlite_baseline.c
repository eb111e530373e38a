/*
 * vellamesh_sqlite_baseline: the floor for the node's data-access
 * operations. Each operation is what a minimal C program does for the same
 * statements: open the database, prepare, bind, step, finalize and close,
 * with the same 5 s busy wait, once per statement, on the same file.
 *
 *   vellamesh_sqlite_baseline DATABASE OPERATION ITERATIONS REPETITIONS
 *
 * OPERATION is one of
 *   read           SELECT ip, port, pubkey FROM node WHERE id = ? LIMIT 1
 *   insert_node    the look-up by ip, port and key, then the insert of a new node
 *   update_node    the update of a node's connection record (a success)
 *   finger_writes  the two committed inserts of a finger placement: the
 *                  finger row, then its address row with values of the
 *                  sizes a 4096-bit placement stores
 *   read_node      the read above, the nodes taken in turn
 *   place          what place_finger runs, without its signing and
 *                  encryption: the node, the item's key and the key pair
 *                  read, then the finger and its address row in one
 *                  BEGIN IMMEDIATE transaction
 * For each repetition it prints one line: OPERATION and the mean time of one
 * operation in nanoseconds.
 *
 *   vellamesh_sqlite_baseline DATABASE OPERATION ITERATIONS REPETITIONS THREADS
 *
 * runs read_node or place from THREADS threads at once, ITERATIONS each, a
 * connection per statement as before, or read_node_kept or place_kept, the
 * same on one connection each thread keeps, or read_node_best, the read as
 * a program would best make it: a kept connection, one statement prepared
 * once and reset after each read, the engine's memory statistics off; the
 * mean time is the wall time over all the threads' operations, the inverse
 * of their throughput.
 */
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define BUSY_TIMEOUT_MS 5000

static const char* database;

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static void die(sqlite3* db, const char* what) {
  fprintf(stderr, "vellamesh_sqlite_baseline: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  exit(1);
}

static sqlite3* open_db(void) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(database, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK)
    die(db, "open");
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return db;
}

static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) die(db, sql);
  return stmt;
}

/* Steps to the end, reading every column of every row as the node's code does. */
static void step_all(sqlite3* db, sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      (void)sqlite3_column_type(stmt, i);
      (void)sqlite3_column_text(stmt, i);
      (void)sqlite3_column_bytes(stmt, i);
    }
  }
  if (rc != SQLITE_DONE) die(db, "step");
}

static void finish(sqlite3* db, sqlite3_stmt* stmt) {
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}

/* ---- the operations ---- */

static char node_key[1101];
static char record_hex[4096];
static unsigned char digest[1026];
static long long counter;

static void op_read(void) {
  sqlite3* db = open_db();
  sqlite3_stmt* s = prepare(db, "SELECT ip, port, pubkey FROM node WHERE id = ? LIMIT 1");
  sqlite3_bind_int64(s, 1, 1);
  step_all(db, s);
  finish(db, s);
}

static void op_insert_node(void) {
  char port[32];
  snprintf(port, sizeof port, "%lld", 30000 + counter++);
  sqlite3* db = open_db();
  sqlite3_stmt* s = prepare(db, "SELECT id FROM node WHERE ip = ? AND port = ? AND pubkey = ?");
  sqlite3_bind_text(s, 1, "10.200.0.1", -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, port, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, node_key, -1, SQLITE_STATIC);
  step_all(db, s);
  finish(db, s);
  db = open_db();
  s = prepare(db, "INSERT INTO node (ip, port, pubkey) VALUES(?, ?, ?)");
  sqlite3_bind_text(s, 1, "10.200.0.1", -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, port, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, node_key, -1, SQLITE_STATIC);
  step_all(db, s);
  finish(db, s);
}

static void op_update_node(void) {
  sqlite3* db = open_db();
  sqlite3_stmt* s = prepare(db,
                            "UPDATE node SET connection_tries=connection_tries+1, "
                            "last_connection_unixtime=DateTime('now') WHERE id = ? ");
  sqlite3_bind_int64(s, 1, 1);
  step_all(db, s);
  finish(db, s);
}

/* The address row of a placement, with values of the sizes a 4096-bit
 * placement stores. */
static void insert_address(sqlite3* db, long long dataid) {
  sqlite3_stmt* s = prepare(db,
                            "INSERT INTO address (pubkey, ip, port, dataid, digest, "
                            "encrypted_address) VALUES(?, ?, ?, ?, ?, ?)");
  sqlite3_bind_text(s, 1, node_key, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, "10.0.0.1", -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, "17001", -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 4, dataid);
  sqlite3_bind_blob(s, 5, digest, (int)sizeof digest, SQLITE_STATIC);
  sqlite3_bind_text(s, 6, record_hex, -1, SQLITE_STATIC);
  step_all(db, s);
  sqlite3_finalize(s);
}

static void op_finger_writes(void) {
  sqlite3* db = open_db();
  sqlite3_stmt* s = prepare(db, "INSERT INTO finger (nodeid, dataid) VALUES (?, ?)");
  sqlite3_bind_int64(s, 1, 1);
  sqlite3_bind_int64(s, 2, 1);
  step_all(db, s);
  finish(db, s);
  db = open_db();
  insert_address(db, 1);
  sqlite3_close_v2(db);
}

/* ---- the operations of the load, for several threads at once ---- */

/* The connection a thread keeps for the _kept operations. */
static __thread sqlite3* kept_db;

/* The library's busy wait: even 1 ms steps, so that among many writers on
 * kept connections no waiter keeps missing the free lock (the engine's own
 * wait backs off up to 100 ms and can run out its bound). */
static int wait_while_busy(void* unused, int tries) {
  (void)unused;
  if (tries >= BUSY_TIMEOUT_MS) return 0;
  sqlite3_sleep(1);
  return 1;
}

static sqlite3* kept(void) {
  if (kept_db == NULL) {
    kept_db = open_db();
    sqlite3_busy_handler(kept_db, wait_while_busy, NULL);
  }
  return kept_db;
}

static void read_node_kept(long thread, long i) {
  sqlite3* db = kept();
  sqlite3_stmt* s = prepare(db, "SELECT ip, port, pubkey FROM node WHERE id = ? LIMIT 1");
  sqlite3_bind_int64(s, 1, 1 + (100 * thread + i) % 1000);
  step_all(db, s);
  sqlite3_finalize(s);
}

/* The statement a thread keeps for read_node_best. */
static __thread sqlite3_stmt* kept_read;

static void read_node_best(long thread, long i) {
  if (kept_read == NULL) {
    sqlite3* db = kept();
    if (sqlite3_prepare_v3(db, "SELECT ip, port, pubkey FROM node WHERE id = ? LIMIT 1", -1,
                           SQLITE_PREPARE_PERSISTENT, &kept_read, NULL) != SQLITE_OK)
      die(db, "prepare");
  }
  sqlite3_bind_int64(kept_read, 1, 1 + (100 * thread + i) % 1000);
  step_all(kept_db, kept_read);
  sqlite3_reset(kept_read);
}

static void read_node(long thread, long i) {
  sqlite3* db = open_db();
  sqlite3_stmt* s = prepare(db, "SELECT ip, port, pubkey FROM node WHERE id = ? LIMIT 1");
  sqlite3_bind_int64(s, 1, 1 + (100 * thread + i) % 1000);
  step_all(db, s);
  finish(db, s);
}

static void read_one(const char* sql, long long id) {
  sqlite3* db = open_db();
  sqlite3_stmt* s = prepare(db, sql);
  if (id) sqlite3_bind_int64(s, 1, id);
  step_all(db, s);
  finish(db, s);
}

static void exec_or_die(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) die(db, sql);
}

static void place(long thread, long i) {
  (void)i;
  const long long nodeid = 2 + thread;
  read_one("SELECT ip, port, pubkey FROM node WHERE id = ? LIMIT 1", nodeid);
  read_one("SELECT key, iv FROM data_owned WHERE id = ?", 99);
  read_one("SELECT privkey FROM rsa ORDER BY id LIMIT 1", 0);
  sqlite3* db = open_db();
  exec_or_die(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* s =
      prepare(db,
              "INSERT INTO finger (nodeid, dataid) SELECT ?, ? WHERE EXISTS (SELECT 1 "
              "FROM node WHERE id = ?) AND EXISTS (SELECT 1 FROM data_owned WHERE "
              "id = ?) RETURNING id");
  sqlite3_bind_int64(s, 1, nodeid);
  sqlite3_bind_int64(s, 2, 99);
  sqlite3_bind_int64(s, 3, nodeid);
  sqlite3_bind_int64(s, 4, 99);
  step_all(db, s);
  sqlite3_finalize(s);
  insert_address(db, 99);
  exec_or_die(db, "COMMIT");
  sqlite3_close_v2(db);
}

static void read_one_kept(const char* sql, long long id) {
  sqlite3* db = kept();
  sqlite3_stmt* s = prepare(db, sql);
  if (id) sqlite3_bind_int64(s, 1, id);
  step_all(db, s);
  sqlite3_finalize(s);
}

static void place_kept(long thread, long i) {
  (void)i;
  const long long nodeid = 2 + thread;
  read_one_kept("SELECT ip, port, pubkey FROM node WHERE id = ? LIMIT 1", nodeid);
  read_one_kept("SELECT key, iv FROM data_owned WHERE id = ?", 99);
  read_one_kept("SELECT privkey FROM rsa ORDER BY id LIMIT 1", 0);
  sqlite3* db = kept();
  exec_or_die(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* s =
      prepare(db,
              "INSERT INTO finger (nodeid, dataid) SELECT ?, ? WHERE EXISTS (SELECT 1 "
              "FROM node WHERE id = ?) AND EXISTS (SELECT 1 FROM data_owned WHERE "
              "id = ?) RETURNING id");
  sqlite3_bind_int64(s, 1, nodeid);
  sqlite3_bind_int64(s, 2, 99);
  sqlite3_bind_int64(s, 3, nodeid);
  sqlite3_bind_int64(s, 4, 99);
  step_all(db, s);
  sqlite3_finalize(s);
  insert_address(db, 99);
  exec_or_die(db, "COMMIT");
}

struct worker {
  void (*op)(long thread, long i);
  long thread;
  long iterations;
};

static void* work(void* arg) {
  const struct worker* w = arg;
  for (long i = 0; i < w->iterations; ++i) w->op(w->thread, i);
  sqlite3_finalize(kept_read);
  kept_read = NULL;
  if (kept_db != NULL) sqlite3_close_v2(kept_db);
  kept_db = NULL;
  return NULL;
}

/* The mean time of one operation over `threads` threads at once. */
static double run_threads(void (*op)(long, long), long threads, long iterations) {
  pthread_t ids[64];
  struct worker workers[64];
  const double start = now_ns();
  for (long t = 0; t < threads; ++t) {
    workers[t] = (struct worker){op, t, iterations};
    if (pthread_create(&ids[t], NULL, work, &workers[t]) != 0) die(NULL, "pthread_create");
  }
  for (long t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  return (now_ns() - start) / (double)(threads * iterations);
}

/* Node 1's key, and the sizes of what a placement on it stores. */
static void load_values(void) {
  sqlite3* db = open_db();
  sqlite3_stmt* s = prepare(db, "SELECT pubkey FROM node WHERE id = 1");
  if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_bytes(s, 0) >= (int)sizeof node_key)
    die(db, "the database has no node 1 with a key of at most 1100 characters");
  memcpy(node_key, sqlite3_column_text(s, 0), (size_t)sqlite3_column_bytes(s, 0));
  finish(db, s);
  /* {"ip": "10.0.0.1", "port": "17001", "rsa_pub": "KEY"}, spelled as hex. */
  size_t record =
      strlen("{\"ip\": \"10.0.0.1\", \"port\": \"17001\", \"rsa_pub\": \"\"}") + strlen(node_key);
  memset(record_hex, 'a', 2 * record);
  record_hex[2 * record] = '\0';
  memset(digest, 'b', sizeof digest);
  digest[0] = '0';
  digest[1] = 'x';
}

static int main_threads(const char* name, long iterations, long repetitions, long threads) {
  void (*op)(long, long) = NULL;
  if (strcmp(name, "read_node") == 0) op = read_node;
  else if (strcmp(name, "place") == 0) op = place;
  else if (strcmp(name, "read_node_kept") == 0) op = read_node_kept;
  else if (strcmp(name, "place_kept") == 0) op = place_kept;
  else if (strcmp(name, "read_node_best") == 0) {
    op = read_node_best;
    /* Before the engine starts: it counts every allocation otherwise. */
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  }
  if (op == NULL || iterations < 1 || repetitions < 1 || threads < 1 || threads > 64) {
    fprintf(stderr, "vellamesh_sqlite_baseline: unknown operation or bad counts\n");
    return 2;
  }
  load_values();
  run_threads(op, threads, iterations / 10 + 1); /* warm the file cache */
  for (long r = 0; r < repetitions; ++r) {
    printf("%s %.1f\n", name, run_threads(op, threads, iterations));
    fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(
        stderr,
        "usage: vellamesh_sqlite_baseline DATABASE OPERATION ITERATIONS REPETITIONS [THREADS]\n");
    return 2;
  }
  database = argv[1];
  const char* name = argv[2];
  const long iterations = atol(argv[3]);
  const long repetitions = atol(argv[4]);
  if (argc == 6) return main_threads(name, iterations, repetitions, atol(argv[5]));
  void (*op)(void) = NULL;
  if (strcmp(name, "read") == 0) op = op_read;
  else if (strcmp(name, "insert_node") == 0) op = op_insert_node;
  else if (strcmp(name, "update_node") == 0) op = op_update_node;
  else if (strcmp(name, "finger_writes") == 0) op = op_finger_writes;
  if (op == NULL || iterations < 1 || repetitions < 1) {
    fprintf(stderr, "vellamesh_sqlite_baseline: unknown operation or bad counts\n");
    return 2;
  }
  load_values();
  for (long i = 0; i < iterations / 10 + 1; ++i) op(); /* warm the file cache */
  for (long r = 0; r < repetitions; ++r) {
    const double start = now_ns();
    for (long i = 0; i < iterations; ++i) op();
    printf("%s %.1f\n", name, (now_ns() - start) / (double)iterations);
    fflush(stdout);
  }
  return 0;
}

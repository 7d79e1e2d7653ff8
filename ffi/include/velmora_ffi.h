/*
 * C ABI of the velmora_ffi Rust crate: zenoh (protocol generation 0.11) and
 * the ruckig trajectory generator.
 *
 * Conventions
 * - Every fallible function returns a status (VF_OK or a negative VF_ERR_*).
 *   When `error_out` is not null it receives null on success, or an error text
 *   on failure that the caller releases with vf_string_free.
 * - No Rust panic crosses this boundary (it becomes VF_ERR_PANIC).
 * - Callbacks run on zenoh's threads and must not unwind (no C++ exception may
 *   leave them). The `context` of a callback is owned by the declaring call
 *   from the moment it is made: `drop_context` (if not null) is called exactly
 *   once, on failure right away, otherwise when the declaration is gone and no
 *   callback is running any more.
 * - Texts handed out as (pointer, length) are UTF-8 and not NUL-terminated.
 */
#ifndef VELMORA_FFI_H
#define VELMORA_FFI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VF_OK = 0,
  VF_ERR_ARGUMENT = -1, /* null pointer, bad UTF-8, bad configuration, value out of range */
  VF_ERR_ZENOH = -2,    /* zenoh refused the operation */
  VF_ERR_CLOSED = -3,   /* the session is closed or the declaration undeclared */
  VF_ERR_PANIC = -4,    /* a bug inside the library, caught at the boundary */
};

void vf_string_free(char* text);

/* ------------------------------------------------------------------ zenoh */

typedef struct vf_zenoh_session vf_zenoh_session;
typedef struct vf_zenoh_publisher vf_zenoh_publisher;
typedef struct vf_zenoh_subscriber vf_zenoh_subscriber;
typedef struct vf_zenoh_queryable vf_zenoh_queryable;
typedef struct vf_zenoh_query vf_zenoh_query;
typedef struct vf_zenoh_replies vf_zenoh_replies;

typedef void (*vf_drop_context)(void* context);

/* Version of the zenoh crate built in (a static text). */
const char* vf_zenoh_version(void);

/* One configuration insertion: `value_json5` is a JSON5 value put at the
 * slash-separated `key` (e.g. "mode" = "\"peer\"", "listen/endpoints" =
 * "[\"tcp/127.0.0.1:7447\"]"). */
typedef struct vf_zenoh_config_entry {
  const char* key;
  const char* value_json5;
} vf_zenoh_config_entry;

int32_t vf_zenoh_session_open(const vf_zenoh_config_entry* entries, size_t entry_count,
                              vf_zenoh_session** session_out, char** error_out);
/* Undeclares everything declared on the session, then closes it. Idempotent. */
int32_t vf_zenoh_session_close(vf_zenoh_session* session, char** error_out);
/* Closes the session if still open and releases the handle. */
void vf_zenoh_session_free(vf_zenoh_session* session);

/* Priorities as zenoh numbers them: 1 real time (highest) ... 5 data (default) ... 7 background. */
enum {
  VF_PRIORITY_REAL_TIME = 1,
  VF_PRIORITY_INTERACTIVE_HIGH = 2,
  VF_PRIORITY_INTERACTIVE_LOW = 3,
  VF_PRIORITY_DATA_HIGH = 4,
  VF_PRIORITY_DATA = 5,
  VF_PRIORITY_DATA_LOW = 6,
  VF_PRIORITY_BACKGROUND = 7,
};
enum { VF_CONGESTION_DROP = 0, VF_CONGESTION_BLOCK = 1 };

int32_t vf_zenoh_declare_publisher(vf_zenoh_session* session, const char* key_expr,
                                   uint8_t priority, uint8_t congestion_control,
                                   vf_zenoh_publisher** publisher_out, char** error_out);
/* `encoding` may be null or empty for the default encoding. */
int32_t vf_zenoh_publisher_put(const vf_zenoh_publisher* publisher, const uint8_t* payload,
                               size_t payload_len, const char* encoding, char** error_out);
int32_t vf_zenoh_publisher_undeclare(vf_zenoh_publisher* publisher, char** error_out);
void vf_zenoh_publisher_free(vf_zenoh_publisher* publisher);

enum { VF_SAMPLE_PUT = 0, VF_SAMPLE_DELETE = 1 };

/* A received sample; every pointer is valid only during the callback. */
typedef struct vf_zenoh_sample {
  const char* key_expr;
  size_t key_expr_len;
  const uint8_t* payload;
  size_t payload_len;
  const char* encoding;
  size_t encoding_len;
  int32_t kind;
  bool has_timestamp;
  uint64_t timestamp_ntp64; /* NTP64: seconds in the high 32 bits, fraction in the low 32 */
} vf_zenoh_sample;

typedef void (*vf_zenoh_sample_callback)(const vf_zenoh_sample* sample, void* context);

int32_t vf_zenoh_declare_subscriber(vf_zenoh_session* session, const char* key_expr,
                                    vf_zenoh_sample_callback callback, void* context,
                                    vf_drop_context drop_context,
                                    vf_zenoh_subscriber** subscriber_out, char** error_out);
int32_t vf_zenoh_subscriber_undeclare(vf_zenoh_subscriber* subscriber, char** error_out);
void vf_zenoh_subscriber_free(vf_zenoh_subscriber* subscriber);

/* The callback receives ownership of `query`; it stays valid (for replies)
 * until released with vf_zenoh_query_free, which finishes the query once
 * every handle to it is gone. */
typedef void (*vf_zenoh_query_callback)(vf_zenoh_query* query, void* context);

int32_t vf_zenoh_declare_queryable(vf_zenoh_session* session, const char* key_expr,
                                   vf_zenoh_query_callback callback, void* context,
                                   vf_drop_context drop_context, vf_zenoh_queryable** queryable_out,
                                   char** error_out);
int32_t vf_zenoh_queryable_undeclare(vf_zenoh_queryable* queryable, char** error_out);
void vf_zenoh_queryable_free(vf_zenoh_queryable* queryable);

/* A view of a query; pointers stay valid while the query handle lives. */
typedef struct vf_zenoh_query_view {
  const char* selector;
  size_t selector_len;
  const char* key_expr;
  size_t key_expr_len;
  const char* parameters;
  size_t parameters_len;
  bool has_value;
  const uint8_t* payload;
  size_t payload_len;
  const char* encoding;
  size_t encoding_len;
} vf_zenoh_query_view;

int32_t vf_zenoh_query_get_view(const vf_zenoh_query* query, vf_zenoh_query_view* view_out,
                                char** error_out);
/* Replies with a sample; `key_expr` must intersect the query's key expression. */
int32_t vf_zenoh_query_reply(const vf_zenoh_query* query, const char* key_expr,
                             const uint8_t* payload, size_t payload_len, char** error_out);
/* Replies with an error carrying `text` as its raw payload. */
int32_t vf_zenoh_query_reply_error(const vf_zenoh_query* query, const uint8_t* text,
                                   size_t text_len, char** error_out);
void vf_zenoh_query_free(vf_zenoh_query* query);

/* One reply of a get; pointers stay valid while the reply list lives. An
 * error reply has an empty key expression and its text as payload. */
typedef struct vf_zenoh_reply {
  bool ok;
  const char* key_expr;
  size_t key_expr_len;
  const uint8_t* payload;
  size_t payload_len;
  const char* encoding;
  size_t encoding_len;
} vf_zenoh_reply;

/* Sends a query and blocks until every queryable has finished or `timeout_ms`
 * has passed. Do not call it from a zenoh callback. */
int32_t vf_zenoh_get(vf_zenoh_session* session, const char* selector, const uint8_t* payload,
                     size_t payload_len, bool has_payload, uint64_t timeout_ms,
                     vf_zenoh_replies** replies_out, char** error_out);
size_t vf_zenoh_replies_len(const vf_zenoh_replies* replies);
int32_t vf_zenoh_replies_get(const vf_zenoh_replies* replies, size_t index,
                             vf_zenoh_reply* reply_out, char** error_out);
void vf_zenoh_replies_free(vf_zenoh_replies* replies);

/* ----------------------------------------------------------------- ruckig */

typedef struct vf_ruckig vf_ruckig;

/* Version of the ruckig crate built in (a static text). */
const char* vf_ruckig_version(void);

/* Result codes of an update, as the ruckig library defines them. */
enum {
  VF_RUCKIG_WORKING = 0,
  VF_RUCKIG_FINISHED = 1,
  VF_RUCKIG_ERROR = -1,
  VF_RUCKIG_ERROR_INVALID_INPUT = -100,
  VF_RUCKIG_ERROR_TRAJECTORY_DURATION = -101,
  VF_RUCKIG_ERROR_POSITIONAL_LIMITS = -102,
  VF_RUCKIG_ERROR_ZERO_LIMITS = -104,
  VF_RUCKIG_ERROR_EXECUTION_TIME_CALCULATION = -110,
  VF_RUCKIG_ERROR_SYNCHRONIZATION_CALCULATION = -111,
};

/* Input of one update; every array holds `dofs` values. */
typedef struct vf_ruckig_input {
  const double* current_position;
  const double* current_velocity;
  const double* current_acceleration;
  const double* target_position;
  const double* target_velocity;
  const double* target_acceleration;
  const double* max_velocity;
  const double* max_acceleration;
  const double* max_jerk;
} vf_ruckig_input;

/* Output of one update; the arrays are the caller's, `dofs` values each. */
typedef struct vf_ruckig_output {
  double* new_position;
  double* new_velocity;
  double* new_acceleration;
  double time;     /* seconds along the current trajectory */
  double duration; /* seconds the current trajectory takes */
  bool new_calculation;
} vf_ruckig_output;

/* A generator of `dofs` axes stepping `delta_time` seconds per update. */
int32_t vf_ruckig_new(size_t dofs, double delta_time, vf_ruckig** generator_out, char** error_out);
/* `result_out` receives the library's result code (VF_RUCKIG_*). */
int32_t vf_ruckig_update(vf_ruckig* generator, const vf_ruckig_input* input,
                         vf_ruckig_output* output, int32_t* result_out, char** error_out);
void vf_ruckig_free(vf_ruckig* generator);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_FFI_H */

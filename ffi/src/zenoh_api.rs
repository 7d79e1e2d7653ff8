//! zenoh sessions, publishers, subscribers, queryables, queries and gets.
//!
//! Handles are boxed Rust objects handed out as opaque pointers. A session
//! keeps weak references to everything declared on it, so closing the session
//! undeclares them first and the session is then really closed instead of
//! lingering until the last declaration is dropped.

#![allow(non_camel_case_types)]

use crate::{bytes, c_str, guarded, guarded_void, out_ptr, Failure, Outcome};
use std::borrow::Cow;
use std::ffi::{c_char, c_void};
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::{Arc, Mutex, MutexGuard, RwLock, RwLockWriteGuard, Weak};
use std::time::Duration;
use zenoh::prelude::sync::*;
use zenoh::publication::Publisher;
use zenoh::queryable::{Query, Queryable};
use zenoh::subscriber::Subscriber;
use zenoh::Session;

fn lock<T>(m: &Mutex<T>) -> MutexGuard<'_, T> {
    m.lock().unwrap_or_else(|e| e.into_inner())
}

fn write<T>(m: &RwLock<T>) -> RwLockWriteGuard<'_, T> {
    m.write().unwrap_or_else(|e| e.into_inner())
}

// ---------------------------------------------------------------- callbacks

pub type vf_drop_context = Option<unsafe extern "C" fn(context: *mut c_void)>;

/// The caller's callback context; released through its drop function exactly
/// once, when zenoh drops the callback (after any call still in flight).
struct Context {
    pointer: *mut c_void,
    drop_fn: vf_drop_context,
}

// The C side promises the context may be used from zenoh's threads.
unsafe impl Send for Context {}
unsafe impl Sync for Context {}

impl Context {
    // A method, not a field access: a closure must capture the whole context
    // (and so own its release), not just the raw pointer.
    fn pointer(&self) -> *mut c_void {
        self.pointer
    }
}

impl Drop for Context {
    fn drop(&mut self) {
        if let Some(drop_fn) = self.drop_fn {
            unsafe { drop_fn(self.pointer) };
        }
    }
}

// ---------------------------------------------------------------- entities

trait Entity: Send + Sync {
    fn undeclare(&self) -> Result<(), Failure>;
}

struct Slot<T>(RwLock<Option<T>>);

macro_rules! entity {
    ($t:ty) => {
        impl Entity for Slot<$t> {
            fn undeclare(&self) -> Result<(), Failure> {
                match write(&self.0).take() {
                    Some(entity) => entity.undeclare().res().map_err(Failure::zenoh),
                    None => Ok(()),
                }
            }
        }
    };
}
entity!(Publisher<'static>);
entity!(Subscriber<'static, ()>);
entity!(Queryable<'static, ()>);

// ---------------------------------------------------------------- session

struct SessionState {
    session: Option<Arc<Session>>,
    entities: Vec<Weak<dyn Entity>>,
}

pub struct vf_zenoh_session {
    state: Mutex<SessionState>,
}

impl vf_zenoh_session {
    fn close(&self) -> Outcome {
        let (session, entities) = {
            let mut state = lock(&self.state);
            (state.session.take(), std::mem::take(&mut state.entities))
        };
        let mut first_error = None;
        for entity in entities.iter().filter_map(Weak::upgrade) {
            if let Err(e) = entity.undeclare() {
                first_error.get_or_insert(e);
            }
        }
        if let Some(session) = session {
            // A get running on another thread still holds the session; it is
            // then closed when that get returns and drops it.
            if let Ok(session) = Arc::try_unwrap(session) {
                session.close().res().map_err(Failure::zenoh)?;
            }
        }
        first_error.map_or(Ok(()), Err)
    }

    /// Declares an entity under the state lock so that a concurrent close
    /// cannot miss it.
    fn declare<T>(
        &self,
        make: impl FnOnce(&Arc<Session>) -> Result<T, Failure>,
    ) -> Result<Arc<Slot<T>>, Failure>
    where
        Slot<T>: Entity + 'static,
    {
        let mut state = lock(&self.state);
        let session = state
            .session
            .as_ref()
            .ok_or_else(|| Failure::closed("session is closed"))?;
        let slot = Arc::new(Slot(RwLock::new(Some(make(session)?))));
        state.entities.retain(|e| e.strong_count() > 0);
        let entity: Arc<dyn Entity> = slot.clone();
        state.entities.push(Arc::downgrade(&entity));
        Ok(slot)
    }

    fn session(&self) -> Result<Arc<Session>, Failure> {
        lock(&self.state)
            .session
            .clone()
            .ok_or_else(|| Failure::closed("session is closed"))
    }
}

fn session_ref<'a>(session: *const vf_zenoh_session) -> Result<&'a vf_zenoh_session, Failure> {
    if session.is_null() {
        return Err(Failure::argument("session is null"));
    }
    Ok(unsafe { &*session })
}

#[repr(C)]
pub struct vf_zenoh_config_entry {
    pub key: *const c_char,
    pub value_json5: *const c_char,
}

#[no_mangle]
pub extern "C" fn vf_zenoh_session_open(
    entries: *const vf_zenoh_config_entry,
    entry_count: usize,
    session_out: *mut *mut vf_zenoh_session,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        let session_out = out_ptr(session_out, "session_out")?;
        *session_out = std::ptr::null_mut();
        let entries = if entry_count == 0 {
            &[][..]
        } else if entries.is_null() {
            return Err(Failure::argument("entries is null"));
        } else {
            unsafe { std::slice::from_raw_parts(entries, entry_count) }
        };
        let mut config = Config::default();
        for entry in entries {
            let key = c_str(entry.key, "configuration key")?;
            let value = c_str(entry.value_json5, "configuration value")?;
            config.insert_json5(key, value).map_err(|e| {
                Failure::argument(format!("configuration \"{key}\" = {value}: {e}"))
            })?;
        }
        let session = zenoh::open(config).res().map_err(Failure::zenoh)?;
        let handle = vf_zenoh_session {
            state: Mutex::new(SessionState {
                session: Some(Arc::new(session)),
                entities: Vec::new(),
            }),
        };
        *session_out = Box::into_raw(Box::new(handle));
        Ok(())
    })
}

/// Undeclares everything declared on the session and closes it. Idempotent.
#[no_mangle]
pub extern "C" fn vf_zenoh_session_close(
    session: *mut vf_zenoh_session,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || session_ref(session)?.close())
}

/// Closes (if still open) and releases the session handle.
#[no_mangle]
pub extern "C" fn vf_zenoh_session_free(session: *mut vf_zenoh_session) {
    guarded_void(|| {
        if !session.is_null() {
            let handle = unsafe { Box::from_raw(session) };
            let _ = handle.close();
        }
    })
}

// ---------------------------------------------------------------- publisher

pub struct vf_zenoh_publisher {
    slot: Arc<Slot<Publisher<'static>>>,
}

#[no_mangle]
pub extern "C" fn vf_zenoh_declare_publisher(
    session: *mut vf_zenoh_session,
    key_expr: *const c_char,
    priority: u8,
    congestion_control: u8,
    publisher_out: *mut *mut vf_zenoh_publisher,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        let publisher_out = out_ptr(publisher_out, "publisher_out")?;
        *publisher_out = std::ptr::null_mut();
        let session = session_ref(session)?;
        let key_expr = c_str(key_expr, "key expression")?.to_owned();
        let priority =
            Priority::try_from(priority).map_err(|e| Failure::argument(e.to_string()))?;
        let congestion_control = match congestion_control {
            0 => CongestionControl::Drop,
            1 => CongestionControl::Block,
            other => {
                return Err(Failure::argument(format!(
                    "unknown congestion control {other}"
                )))
            }
        };
        let slot = session.declare(|s| {
            s.declare_publisher(key_expr)
                .priority(priority)
                .congestion_control(congestion_control)
                .res()
                .map_err(Failure::zenoh)
        })?;
        *publisher_out = Box::into_raw(Box::new(vf_zenoh_publisher { slot }));
        Ok(())
    })
}

/// Publishes `payload`; `encoding` may be null or empty for the default.
#[no_mangle]
pub extern "C" fn vf_zenoh_publisher_put(
    publisher: *const vf_zenoh_publisher,
    payload: *const u8,
    payload_len: usize,
    encoding: *const c_char,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        if publisher.is_null() {
            return Err(Failure::argument("publisher is null"));
        }
        let publisher = unsafe { &*publisher };
        let payload = bytes(payload, payload_len, "payload")?;
        let mut value = Value::from(payload.to_vec());
        if !encoding.is_null() {
            let encoding = c_str(encoding, "encoding")?;
            if !encoding.is_empty() {
                value = value.encoding(Encoding::from(encoding.to_owned()));
            }
        }
        let guard = publisher.slot.0.read().unwrap_or_else(|e| e.into_inner());
        let declared = guard
            .as_ref()
            .ok_or_else(|| Failure::closed("publisher is undeclared"))?;
        declared.put(value).res().map_err(Failure::zenoh)
    })
}

#[no_mangle]
pub extern "C" fn vf_zenoh_publisher_undeclare(
    publisher: *mut vf_zenoh_publisher,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        if publisher.is_null() {
            return Err(Failure::argument("publisher is null"));
        }
        unsafe { &*publisher }.slot.undeclare()
    })
}

#[no_mangle]
pub extern "C" fn vf_zenoh_publisher_free(publisher: *mut vf_zenoh_publisher) {
    guarded_void(|| {
        if !publisher.is_null() {
            let _ = unsafe { Box::from_raw(publisher) }.slot.undeclare();
        }
    })
}

// ---------------------------------------------------------------- subscriber

/// A received sample; every pointer is valid only during the callback.
#[repr(C)]
pub struct vf_zenoh_sample {
    pub key_expr: *const c_char,
    pub key_expr_len: usize,
    pub payload: *const u8,
    pub payload_len: usize,
    pub encoding: *const c_char,
    pub encoding_len: usize,
    pub kind: i32,
    pub has_timestamp: bool,
    pub timestamp_ntp64: u64,
}

pub type vf_zenoh_sample_callback =
    Option<unsafe extern "C" fn(sample: *const vf_zenoh_sample, context: *mut c_void)>;

pub struct vf_zenoh_subscriber {
    slot: Arc<Slot<Subscriber<'static, ()>>>,
}

#[no_mangle]
pub extern "C" fn vf_zenoh_declare_subscriber(
    session: *mut vf_zenoh_session,
    key_expr: *const c_char,
    callback: vf_zenoh_sample_callback,
    context: *mut c_void,
    drop_context: vf_drop_context,
    subscriber_out: *mut *mut vf_zenoh_subscriber,
    error_out: *mut *mut c_char,
) -> i32 {
    // Owned from here on, so every failure path below releases it.
    let context = Context {
        pointer: context,
        drop_fn: drop_context,
    };
    guarded(error_out, move || {
        let subscriber_out = out_ptr(subscriber_out, "subscriber_out")?;
        *subscriber_out = std::ptr::null_mut();
        let session = session_ref(session)?;
        let key_expr = c_str(key_expr, "key expression")?.to_owned();
        let callback = callback.ok_or_else(|| Failure::argument("callback is null"))?;
        let on_sample = move |sample: Sample| {
            let _ = catch_unwind(AssertUnwindSafe(|| {
                let key = sample.key_expr.as_str();
                let payload = sample.value.payload.contiguous();
                let encoding = sample.value.encoding.to_string();
                let view = vf_zenoh_sample {
                    key_expr: key.as_ptr().cast(),
                    key_expr_len: key.len(),
                    payload: payload.as_ptr(),
                    payload_len: payload.len(),
                    encoding: encoding.as_ptr().cast(),
                    encoding_len: encoding.len(),
                    kind: sample.kind as i32,
                    has_timestamp: sample.timestamp.is_some(),
                    timestamp_ntp64: sample.timestamp.map_or(0, |t| t.get_time().as_u64()),
                };
                unsafe { callback(&view, context.pointer()) };
            }));
        };
        let slot = session.declare(|s| {
            s.declare_subscriber(key_expr)
                .callback(on_sample)
                .res()
                .map_err(Failure::zenoh)
        })?;
        *subscriber_out = Box::into_raw(Box::new(vf_zenoh_subscriber { slot }));
        Ok(())
    })
}

#[no_mangle]
pub extern "C" fn vf_zenoh_subscriber_undeclare(
    subscriber: *mut vf_zenoh_subscriber,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        if subscriber.is_null() {
            return Err(Failure::argument("subscriber is null"));
        }
        unsafe { &*subscriber }.slot.undeclare()
    })
}

#[no_mangle]
pub extern "C" fn vf_zenoh_subscriber_free(subscriber: *mut vf_zenoh_subscriber) {
    guarded_void(|| {
        if !subscriber.is_null() {
            let _ = unsafe { Box::from_raw(subscriber) }.slot.undeclare();
        }
    })
}

// ---------------------------------------------------------------- queryable

/// A query received by a queryable. The query is finished (the asker stops
/// waiting for replies from us) once every handle to it is released.
pub struct vf_zenoh_query {
    query: Query,
    selector: String,
    key_expr: String,
    parameters: String,
    value: Option<(Vec<u8>, String)>,
}

/// A view of a query; pointers stay valid while the query handle lives.
#[repr(C)]
pub struct vf_zenoh_query_view {
    pub selector: *const c_char,
    pub selector_len: usize,
    pub key_expr: *const c_char,
    pub key_expr_len: usize,
    pub parameters: *const c_char,
    pub parameters_len: usize,
    pub has_value: bool,
    pub payload: *const u8,
    pub payload_len: usize,
    pub encoding: *const c_char,
    pub encoding_len: usize,
}

/// Receives ownership of `query`: release it with `vf_zenoh_query_free`.
pub type vf_zenoh_query_callback =
    Option<unsafe extern "C" fn(query: *mut vf_zenoh_query, context: *mut c_void)>;

pub struct vf_zenoh_queryable {
    slot: Arc<Slot<Queryable<'static, ()>>>,
}

#[no_mangle]
pub extern "C" fn vf_zenoh_declare_queryable(
    session: *mut vf_zenoh_session,
    key_expr: *const c_char,
    callback: vf_zenoh_query_callback,
    context: *mut c_void,
    drop_context: vf_drop_context,
    queryable_out: *mut *mut vf_zenoh_queryable,
    error_out: *mut *mut c_char,
) -> i32 {
    let context = Context {
        pointer: context,
        drop_fn: drop_context,
    };
    guarded(error_out, move || {
        let queryable_out = out_ptr(queryable_out, "queryable_out")?;
        *queryable_out = std::ptr::null_mut();
        let session = session_ref(session)?;
        let key_expr = c_str(key_expr, "key expression")?.to_owned();
        let callback = callback.ok_or_else(|| Failure::argument("callback is null"))?;
        let on_query = move |query: Query| {
            let _ = catch_unwind(AssertUnwindSafe(|| {
                let handle = vf_zenoh_query {
                    selector: query.selector().to_string(),
                    key_expr: query.key_expr().as_str().to_owned(),
                    parameters: query.parameters().to_owned(),
                    value: query
                        .value()
                        .map(|v| (v.payload.contiguous().into_owned(), v.encoding.to_string())),
                    query,
                };
                unsafe { callback(Box::into_raw(Box::new(handle)), context.pointer()) };
            }));
        };
        let slot = session.declare(|s| {
            s.declare_queryable(key_expr)
                .callback(on_query)
                .res()
                .map_err(Failure::zenoh)
        })?;
        *queryable_out = Box::into_raw(Box::new(vf_zenoh_queryable { slot }));
        Ok(())
    })
}

#[no_mangle]
pub extern "C" fn vf_zenoh_queryable_undeclare(
    queryable: *mut vf_zenoh_queryable,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        if queryable.is_null() {
            return Err(Failure::argument("queryable is null"));
        }
        unsafe { &*queryable }.slot.undeclare()
    })
}

#[no_mangle]
pub extern "C" fn vf_zenoh_queryable_free(queryable: *mut vf_zenoh_queryable) {
    guarded_void(|| {
        if !queryable.is_null() {
            let _ = unsafe { Box::from_raw(queryable) }.slot.undeclare();
        }
    })
}

fn query_ref<'a>(query: *const vf_zenoh_query) -> Result<&'a vf_zenoh_query, Failure> {
    if query.is_null() {
        return Err(Failure::argument("query is null"));
    }
    Ok(unsafe { &*query })
}

#[no_mangle]
pub extern "C" fn vf_zenoh_query_get_view(
    query: *const vf_zenoh_query,
    view_out: *mut vf_zenoh_query_view,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        let query = query_ref(query)?;
        let view_out = out_ptr(view_out, "view_out")?;
        let (payload, encoding): (&[u8], &str) = match &query.value {
            Some((payload, encoding)) => (payload, encoding),
            None => (&[], ""),
        };
        *view_out = vf_zenoh_query_view {
            selector: query.selector.as_ptr().cast(),
            selector_len: query.selector.len(),
            key_expr: query.key_expr.as_ptr().cast(),
            key_expr_len: query.key_expr.len(),
            parameters: query.parameters.as_ptr().cast(),
            parameters_len: query.parameters.len(),
            has_value: query.value.is_some(),
            payload: payload.as_ptr(),
            payload_len: payload.len(),
            encoding: encoding.as_ptr().cast(),
            encoding_len: encoding.len(),
        };
        Ok(())
    })
}

/// Replies with a sample on `key_expr`, which must intersect the query's key expression.
#[no_mangle]
pub extern "C" fn vf_zenoh_query_reply(
    query: *const vf_zenoh_query,
    key_expr: *const c_char,
    payload: *const u8,
    payload_len: usize,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        let query = query_ref(query)?;
        let key_expr = KeyExpr::try_from(c_str(key_expr, "key expression")?.to_owned())
            .map_err(Failure::zenoh)?;
        let payload = bytes(payload, payload_len, "payload")?;
        let sample = Sample::new(key_expr, payload.to_vec());
        query.query.reply(Ok(sample)).res().map_err(Failure::zenoh)
    })
}

/// Replies with an error whose payload is `text` as raw bytes (UTF-8 text by convention).
#[no_mangle]
pub extern "C" fn vf_zenoh_query_reply_error(
    query: *const vf_zenoh_query,
    text: *const u8,
    text_len: usize,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        let query = query_ref(query)?;
        let text = bytes(text, text_len, "text")?;
        let value = Value::from(text.to_vec()).encoding(KnownEncoding::TextPlain.into());
        query.query.reply(Err(value)).res().map_err(Failure::zenoh)
    })
}

#[no_mangle]
pub extern "C" fn vf_zenoh_query_free(query: *mut vf_zenoh_query) {
    guarded_void(|| {
        if !query.is_null() {
            drop(unsafe { Box::from_raw(query) });
        }
    })
}

// ---------------------------------------------------------------- get

struct ReplyItem {
    ok: bool,
    key_expr: String,
    payload: Vec<u8>,
    encoding: String,
}

pub struct vf_zenoh_replies {
    items: Vec<ReplyItem>,
}

/// One reply of a get; pointers stay valid while the reply list lives.
/// An error reply has an empty key expression and its text as payload.
#[repr(C)]
pub struct vf_zenoh_reply {
    pub ok: bool,
    pub key_expr: *const c_char,
    pub key_expr_len: usize,
    pub payload: *const u8,
    pub payload_len: usize,
    pub encoding: *const c_char,
    pub encoding_len: usize,
}

/// Sends a query and waits until every queryable has finished or `timeout_ms` passed.
#[no_mangle]
pub extern "C" fn vf_zenoh_get(
    session: *mut vf_zenoh_session,
    selector: *const c_char,
    payload: *const u8,
    payload_len: usize,
    has_payload: bool,
    timeout_ms: u64,
    replies_out: *mut *mut vf_zenoh_replies,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        let replies_out = out_ptr(replies_out, "replies_out")?;
        *replies_out = std::ptr::null_mut();
        let session = session_ref(session)?.session()?;
        let selector = c_str(selector, "selector")?.to_owned();
        let mut builder = session
            .get(selector)
            .timeout(Duration::from_millis(timeout_ms));
        if has_payload {
            builder = builder.with_value(bytes(payload, payload_len, "payload")?.to_vec());
        }
        let receiver = builder.res().map_err(Failure::zenoh)?;
        let mut items = Vec::new();
        while let Ok(reply) = receiver.recv() {
            items.push(match reply.sample {
                Ok(sample) => ReplyItem {
                    ok: true,
                    key_expr: sample.key_expr.as_str().to_owned(),
                    payload: contiguous(sample.value.payload.contiguous()),
                    encoding: sample.value.encoding.to_string(),
                },
                Err(value) => ReplyItem {
                    ok: false,
                    key_expr: String::new(),
                    payload: contiguous(value.payload.contiguous()),
                    encoding: value.encoding.to_string(),
                },
            });
        }
        *replies_out = Box::into_raw(Box::new(vf_zenoh_replies { items }));
        Ok(())
    })
}

fn contiguous(data: Cow<'_, [u8]>) -> Vec<u8> {
    data.into_owned()
}

#[no_mangle]
pub extern "C" fn vf_zenoh_replies_len(replies: *const vf_zenoh_replies) -> usize {
    if replies.is_null() {
        return 0;
    }
    unsafe { &*replies }.items.len()
}

#[no_mangle]
pub extern "C" fn vf_zenoh_replies_get(
    replies: *const vf_zenoh_replies,
    index: usize,
    reply_out: *mut vf_zenoh_reply,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        if replies.is_null() {
            return Err(Failure::argument("replies is null"));
        }
        let reply_out = out_ptr(reply_out, "reply_out")?;
        let items = &unsafe { &*replies }.items;
        let item = items.get(index).ok_or_else(|| {
            Failure::argument(format!(
                "reply index {index} out of range ({} replies)",
                items.len()
            ))
        })?;
        *reply_out = vf_zenoh_reply {
            ok: item.ok,
            key_expr: item.key_expr.as_ptr().cast(),
            key_expr_len: item.key_expr.len(),
            payload: item.payload.as_ptr(),
            payload_len: item.payload.len(),
            encoding: item.encoding.as_ptr().cast(),
            encoding_len: item.encoding.len(),
        };
        Ok(())
    })
}

#[no_mangle]
pub extern "C" fn vf_zenoh_replies_free(replies: *mut vf_zenoh_replies) {
    guarded_void(|| {
        if !replies.is_null() {
            drop(unsafe { Box::from_raw(replies) });
        }
    })
}

/// The version of the zenoh crate this library was built with.
#[no_mangle]
pub extern "C" fn vf_zenoh_version() -> *const c_char {
    concat!(env!("VELMORA_ZENOH_VERSION"), "\0").as_ptr().cast()
}

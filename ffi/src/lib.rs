//! C ABI over the zenoh and ruckig crates for the C++ side of velmora-qvx.
//!
//! Every exported function catches panics and reports failures as a status
//! code plus an optional error text (allocated here, released with
//! `vf_string_free`). The declarations live in `include/velmora_ffi.h`.

use std::ffi::{c_char, CStr, CString};
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::ptr;

mod ruckig_api;
mod zenoh_api;

pub const VF_OK: i32 = 0;
pub const VF_ERR_ARGUMENT: i32 = -1;
pub const VF_ERR_ZENOH: i32 = -2;
pub const VF_ERR_CLOSED: i32 = -3;
pub const VF_ERR_PANIC: i32 = -4;

pub(crate) struct Failure {
    code: i32,
    message: String,
}

impl Failure {
    pub(crate) fn argument(message: impl Into<String>) -> Self {
        Self {
            code: VF_ERR_ARGUMENT,
            message: message.into(),
        }
    }
    pub(crate) fn zenoh(error: impl std::fmt::Display) -> Self {
        Self {
            code: VF_ERR_ZENOH,
            message: error.to_string(),
        }
    }
    pub(crate) fn closed(message: impl Into<String>) -> Self {
        Self {
            code: VF_ERR_CLOSED,
            message: message.into(),
        }
    }
}

pub(crate) type Outcome = Result<(), Failure>;

fn panic_text(payload: Box<dyn std::any::Any + Send>) -> String {
    if let Some(s) = payload.downcast_ref::<&str>() {
        format!("panic: {s}")
    } else if let Some(s) = payload.downcast_ref::<String>() {
        format!("panic: {s}")
    } else {
        "panic".to_owned()
    }
}

fn to_c_string(text: String) -> *mut c_char {
    // An interior NUL would truncate the message; make it visible instead.
    let text = text.replace('\0', "\\0");
    CString::new(text)
        .map(CString::into_raw)
        .unwrap_or(ptr::null_mut())
}

/// Runs `body`, turning its failure or panic into a status code and an error text.
pub(crate) fn guarded(error_out: *mut *mut c_char, body: impl FnOnce() -> Outcome) -> i32 {
    if !error_out.is_null() {
        unsafe { *error_out = ptr::null_mut() };
    }
    let failure = match catch_unwind(AssertUnwindSafe(body)) {
        Ok(Ok(())) => return VF_OK,
        Ok(Err(failure)) => failure,
        Err(payload) => Failure {
            code: VF_ERR_PANIC,
            message: panic_text(payload),
        },
    };
    if !error_out.is_null() {
        unsafe { *error_out = to_c_string(failure.message) };
    }
    failure.code
}

/// Runs a function that cannot report (a release); a panic is swallowed.
pub(crate) fn guarded_void(body: impl FnOnce()) {
    let _ = catch_unwind(AssertUnwindSafe(body));
}

pub(crate) fn c_str<'a>(text: *const c_char, what: &str) -> Result<&'a str, Failure> {
    if text.is_null() {
        return Err(Failure::argument(format!("{what} is null")));
    }
    unsafe { CStr::from_ptr(text) }
        .to_str()
        .map_err(|_| Failure::argument(format!("{what} is not valid UTF-8")))
}

pub(crate) fn bytes<'a>(data: *const u8, len: usize, what: &str) -> Result<&'a [u8], Failure> {
    if len == 0 {
        return Ok(&[]);
    }
    if data.is_null() {
        return Err(Failure::argument(format!("{what} is null")));
    }
    Ok(unsafe { std::slice::from_raw_parts(data, len) })
}

pub(crate) fn out_ptr<'a, T>(out: *mut T, what: &str) -> Result<&'a mut T, Failure> {
    if out.is_null() {
        return Err(Failure::argument(format!("{what} is null")));
    }
    Ok(unsafe { &mut *out })
}

/// Releases an error text returned by any function of this library.
#[no_mangle]
pub extern "C" fn vf_string_free(text: *mut c_char) {
    guarded_void(|| {
        if !text.is_null() {
            drop(unsafe { CString::from_raw(text) });
        }
    })
}

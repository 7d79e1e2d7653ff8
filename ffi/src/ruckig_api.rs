//! An N-axis ruckig trajectory generator stepping at a fixed cycle time.

#![allow(non_camel_case_types)]

use crate::{guarded, guarded_void, out_ptr, Failure};
use std::ffi::c_char;

pub struct vf_ruckig {
    dofs: usize,
    generator: ruckig::Ruckig,
    input: ruckig::InputParameter,
    output: ruckig::OutputParameter,
}

/// Input of one update; every array holds `dofs` values.
#[repr(C)]
pub struct vf_ruckig_input {
    pub current_position: *const f64,
    pub current_velocity: *const f64,
    pub current_acceleration: *const f64,
    pub target_position: *const f64,
    pub target_velocity: *const f64,
    pub target_acceleration: *const f64,
    pub max_velocity: *const f64,
    pub max_acceleration: *const f64,
    pub max_jerk: *const f64,
}

/// Output of one update; the arrays are provided by the caller, `dofs` values each.
#[repr(C)]
pub struct vf_ruckig_output {
    pub new_position: *mut f64,
    pub new_velocity: *mut f64,
    pub new_acceleration: *mut f64,
    /// Time along the current trajectory, in seconds.
    pub time: f64,
    /// Duration of the current trajectory, in seconds.
    pub duration: f64,
    pub new_calculation: bool,
}

#[no_mangle]
pub extern "C" fn vf_ruckig_new(
    dofs: usize,
    delta_time: f64,
    generator_out: *mut *mut vf_ruckig,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        let generator_out = out_ptr(generator_out, "generator_out")?;
        *generator_out = std::ptr::null_mut();
        if dofs == 0 {
            return Err(Failure::argument("degrees of freedom must be positive"));
        }
        if !(delta_time.is_finite() && delta_time > 0.0) {
            return Err(Failure::argument(format!(
                "cycle time must be positive and finite, got {delta_time}"
            )));
        }
        let handle = vf_ruckig {
            dofs,
            generator: ruckig::Ruckig::new_direct(dofs, delta_time),
            input: ruckig::InputParameter::new(dofs),
            output: ruckig::OutputParameter::new_direct(dofs),
        };
        *generator_out = Box::into_raw(Box::new(handle));
        Ok(())
    })
}

fn read(source: *const f64, dofs: usize, what: &str, into: &mut Vec<f64>) -> Result<(), Failure> {
    if source.is_null() {
        return Err(Failure::argument(format!("{what} is null")));
    }
    into.clear();
    into.extend_from_slice(unsafe { std::slice::from_raw_parts(source, dofs) });
    Ok(())
}

fn write(target: *mut f64, values: &[f64], what: &str) -> Result<(), Failure> {
    if target.is_null() {
        return Err(Failure::argument(format!("{what} is null")));
    }
    unsafe { std::slice::from_raw_parts_mut(target, values.len()) }.copy_from_slice(values);
    Ok(())
}

/// Computes the next state; `result_out` receives the library's result code
/// (0 working, 1 finished, negative on invalid input or calculation errors).
#[no_mangle]
pub extern "C" fn vf_ruckig_update(
    generator: *mut vf_ruckig,
    input: *const vf_ruckig_input,
    output: *mut vf_ruckig_output,
    result_out: *mut i32,
    error_out: *mut *mut c_char,
) -> i32 {
    guarded(error_out, || {
        if generator.is_null() {
            return Err(Failure::argument("generator is null"));
        }
        let handle = unsafe { &mut *generator };
        if input.is_null() {
            return Err(Failure::argument("input is null"));
        }
        let source = unsafe { &*input };
        let output = out_ptr(output, "output")?;
        let result_out = out_ptr(result_out, "result_out")?;
        let (dofs, input) = (handle.dofs, &mut handle.input);
        read(
            source.current_position,
            dofs,
            "current_position",
            &mut input.current_position,
        )?;
        read(
            source.current_velocity,
            dofs,
            "current_velocity",
            &mut input.current_velocity,
        )?;
        read(
            source.current_acceleration,
            dofs,
            "current_acceleration",
            &mut input.current_acceleration,
        )?;
        read(
            source.target_position,
            dofs,
            "target_position",
            &mut input.target_position,
        )?;
        read(
            source.target_velocity,
            dofs,
            "target_velocity",
            &mut input.target_velocity,
        )?;
        read(
            source.target_acceleration,
            dofs,
            "target_acceleration",
            &mut input.target_acceleration,
        )?;
        read(
            source.max_velocity,
            dofs,
            "max_velocity",
            &mut input.max_velocity,
        )?;
        read(
            source.max_acceleration,
            dofs,
            "max_acceleration",
            &mut input.max_acceleration,
        )?;
        read(source.max_jerk, dofs, "max_jerk", &mut input.max_jerk)?;

        let result = handle
            .generator
            .update(&mut handle.input, &mut handle.output);
        let out = &handle.output;
        write(output.new_position, &out.new_position, "new_position")?;
        write(output.new_velocity, &out.new_velocity, "new_velocity")?;
        write(
            output.new_acceleration,
            &out.new_acceleration,
            "new_acceleration",
        )?;
        output.time = out.time;
        output.duration = out.trajectory().get_duration();
        output.new_calculation = out.new_calculation;
        *result_out = result as i32;
        Ok(())
    })
}

#[no_mangle]
pub extern "C" fn vf_ruckig_free(generator: *mut vf_ruckig) {
    guarded_void(|| {
        if !generator.is_null() {
            drop(unsafe { Box::from_raw(generator) });
        }
    })
}

/// The version of the ruckig crate this library was built with.
#[no_mangle]
pub extern "C" fn vf_ruckig_version() -> *const c_char {
    concat!(env!("VELMORA_RUCKIG_VERSION"), "\0")
        .as_ptr()
        .cast()
}

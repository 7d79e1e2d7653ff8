// Exposes the locked versions of zenoh and ruckig to the crate, so the
// library can report exactly what it was built with.
fn main() {
    println!("cargo:rerun-if-changed=Cargo.lock");
    let lock = std::fs::read_to_string("Cargo.lock").expect("Cargo.lock is readable");
    for name in ["zenoh", "ruckig"] {
        let entry = format!("name = \"{name}\"\nversion = \"");
        let start = lock
            .find(&entry)
            .map(|i| i + entry.len())
            .expect("package in Cargo.lock");
        let version = &lock[start..start + lock[start..].find('"').expect("closing quote")];
        println!(
            "cargo:rustc-env=VELMORA_{}_VERSION={version}",
            name.to_uppercase()
        );
    }
}

#[no_mangle]
pub extern "C" fn add(a: i32, b: i32) -> i32 {
    let x: i32 = "not a number"; /*ZUVE:12:9*/
    a + b + x
}

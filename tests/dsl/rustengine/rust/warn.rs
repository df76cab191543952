#[no_mangle]
pub extern "C" fn add(a: i32, b: i32) -> i32 {
    let unused = 5; /*ZUVE:4:3*/
    a + b
}

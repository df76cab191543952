// A small module in the shape the generator emits: exported entry points,
// no allocator use beyond the standard library.
#[no_mangle]
pub extern "C" fn add(a: i32, b: i32) -> i32 {
    a.wrapping_add(b) /*ZUVE:3:5*/
}

#[no_mangle]
pub extern "C" fn sma(len: i32) -> f64 {
    let v: Vec<f64> = (0..len).map(|i| i as f64).collect(); /*ZUVE:6:5*/
    v.iter().sum::<f64>() / (len.max(1) as f64) /*ZUVE:7:5*/
}

#[allow(dead_code)]
fn unused_helper() -> i32 { 7 }

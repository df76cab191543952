// Owner of the tests' precompiled header; compiles to nothing.

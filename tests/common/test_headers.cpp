// Nothing of its own: the object that GoogleTest's precompiled header is built for, which
// every test program reuses (tests/CMakeLists.txt).

# The data-management rows start the engine, which binds its fixed default ports, as
# the demo does: they take the demo's lock.
foreach(test IN LISTS ane_functions_test_TESTS)
  if(test MATCHES "^Requests\\.")
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK kestrivox_default_ports)
  endif()
endforeach()

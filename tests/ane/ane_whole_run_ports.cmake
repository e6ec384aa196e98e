# The whole run starts the engine on its fixed default ports, as the demo does.
foreach(test IN LISTS ane_whole_run_test_TESTS)
  set_tests_properties(${test} PROPERTIES RESOURCE_LOCK kestrivox_default_ports)
endforeach()

# judge_fixture prints what the assessment engine makes of a run document; each fixture
# tests/judge/fixtures/NAME.json is checked against NAME.expected.json.
add_executable(judge_fixture ${CMAKE_SOURCE_DIR}/tests/judge/judge_fixture.cpp)
target_link_libraries(judge_fixture PRIVATE xk)
xk_test_code(judge_fixture)
add_dependencies(xk_tests judge_fixture)
xk_test_paths(XK_JUDGE_FIXTURE_BINARY "$<TARGET_FILE:judge_fixture>")
file(GLOB XK_JUDGE_EXPECTED CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/judge/fixtures/*.expected.json)
foreach(expected ${XK_JUDGE_EXPECTED})
  string(REGEX REPLACE "\\.expected\\.json$" ".json" fixture "${expected}")
  get_filename_component(name "${fixture}" NAME_WE)
  add_test(NAME judge_fixture.${name} COMMAND judge_fixture --check ${fixture} ${expected})
endforeach()

# Runs the demo against the rig and checks the events it printed, in order; CALL names
# the peer of a run with --call.
set(arguments "")
if(DEFINED CALL)
  set(arguments --call ${CALL})
endif()
execute_process(COMMAND ${DEMO} ${arguments} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc TIMEOUT 100)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kestrivox-demo ended with ${rc}")
endif()
set(rest "${out}")
set(room_run
        "EVENT_SERVER_CFG_GET \\(0x74D\\) wParam 0: sip 127\\.0\\.0\\.1:[0-9]+, data management 127\\.0\\.0\\.1:[0-9]+, media dispatch 127\\.0\\.0\\.1:[0-9]+"
        "EVENT_LOGIN_RESULT \\(0x720\\) wParam 0"
        "> enter room"
        "EVENT_MEDIA_STATE_CONNECT \\(0x748\\) wParam 0: lParam 1"
        "> talk request"
        "EVENT_MEDIA_STATE_GRANTED \\(0x739\\) wParam 1"
        "EVENT_AUDIO_RECORDER_START \\(0x73F\\) wParam 0"
        "room server: [0-9]+ speech packets so far"
        "> talk release"
        "EVENT_MEDIA_STATE_IDLE \\(0x738\\) wParam 1: IDLE"
        "room server: speaking [1-9][0-9]* packets back as member 8001"
        "EVENT_MEDIA_STATE_LISTEN \\(0x73A\\) wParam 1: 8001/carol"
        "heard the echo: [1-9][0-9]* bytes of PCM, written to [^\n]*\\.wav"
        "> leave room"
        "EVENT_MEDIA_STATE_DISCONNECT \\(0x749\\) wParam 0: lParam 1"
        "logout: 0"
        "EVENT_LOGOUT_RESULT \\(0x721\\) wParam 0"
        "stopped")
set(call_run
        "EVENT_LOGIN_RESULT \\(0x720\\) wParam 0"
        "> call"
        "EVENT_SESSION_CALL_PROCEEDING \\(0x723\\) wParam 0"
        "EVENT_SESSION_CALL_ESTABLISHED \\(0x724\\) wParam 0"
        "> talk request"
        "EVENT_MEDIA_STATE_GRANTED \\(0x739\\) wParam 0"
        "EVENT_AUDIO_RECORDER_START \\(0x73F\\) wParam 0"
        "peer: [0-9]+ speech packets so far"
        "> talk release"
        "EVENT_MEDIA_STATE_IDLE \\(0x738\\) wParam 0: IDLE"
        "> leave call"
        "peer: sipp ended with 0"
        "logout: 0"
        "EVENT_LOGOUT_RESULT \\(0x721\\) wParam 0"
        "stopped")
if(DEFINED CALL)
  set(expected_run ${call_run})
else()
  set(expected_run ${room_run})
endif()
foreach(expected ${expected_run})
  string(REGEX MATCH "${expected}.*" found "${rest}")
  if(NOT found)
    message(FATAL_ERROR "missing, or out of order: ${expected}")
  endif()
  set(rest "${found}")
endforeach()

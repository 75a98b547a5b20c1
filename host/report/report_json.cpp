// SPDX-License-Identifier: Apache-2.0
#include <nlohmann/json.hpp>

#include "host/json_text.h"
#include "host/report/report_writers.h"

namespace velto::report {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the key in the document with null as its value, so that a reader can tell an unknown value
// from 0 without testing for the key.
template <class T>
Json OrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// An empty list gives [], not null, because the value starts as an array.
Json FramesJson(const std::vector<fault::Frame>& frames) {
    Json out = Json::array();
    for (const fault::Frame& frame : frames) {
        Json entry;
        // For an exception entry the pc holds EXC_RETURN, so it is written as null and the
        // "exception" flag tells why.
        entry["pc"] = frame.exception ? Json(nullptr) : Json(frame.pc);
        SetText(entry, "function", frame.function);
        SetText(entry, "file", frame.file);
        entry["line"] = OrNull(frame.line);
        entry["inlined"] = frame.inlined;
        entry["exception"] = frame.exception;
        out.push_back(std::move(entry));
    }
    return out;
}

// The keys are the same whether or not there was a fault; "present" tells the two apart, and
// "kind" is null without one.
Json FaultJson(const FaultReport& fault) {
    const fault::DecodedFault& d = fault.decoded;
    Json out;
    out["present"] = d.present;
    out["kind"] = d.present ? Json(d.kind) : Json(nullptr);
    out["escalated_from"] = OrNull(d.escalatedFrom);
    out["summary"] = d.summary;
    out["reasons"] = d.reasons;
    out["address"] = OrNull(d.address);
    // Tied to the address: without one, the register's name would refer to nothing.
    out["address_register"] = d.address ? Json(d.addressRegister) : Json(nullptr);
    out["pc"] = OrNull(fault.pc);
    SetText(out, "function", fault.function);
    SetText(out, "file", fault.file);
    out["line"] = OrNull(fault.line);
    SetText(out, "task", fault.task);
    out["task_id"] = OrNull(fault.taskId);
    // The state is a plain string with no mark of its own for unknown, so the task's id decides
    // whether it counts.
    SetText(out, "task_state", fault.taskId ? std::optional(fault.taskState) : std::nullopt);
    out["mode"] = d.mode.empty() ? Json(nullptr) : Json(d.mode);
    // A line number alone is enough for the object here, while the text and HTML reports need a
    // message or a file.
    if (fault.assertion || fault.assertionLine || fault.assertionFile) {
        Json assertion;
        SetText(assertion, "message", fault.assertion);
        SetText(assertion, "file", fault.assertionFile);
        assertion["line"] = OrNull(fault.assertionLine);
        out["assertion"] = std::move(assertion);
    } else {
        out["assertion"] = nullptr;
    }
    out["handler"] = FramesJson(fault.handler);
    return out;
}

}  // namespace

// Returns the document as a value for the caller to print. The ordered JSON type keeps insertion
// order, so the order of the assignments is the order of the keys in the output.
Json ReportJson(const CrashReport& report) {
    Json document;
    // The number readers can check before they rely on the keys below.
    document["version"] = 1;
    SetText(document, "program", report.program);
    SetText(document, "source", report.source);
    document["build_id"] = OrNull(report.buildId);
    document["build_id_is_hash"] = report.buildIdIsHash;
    document["dump_build_id"] = OrNull(report.dumpBuildId);
    document["fault"] = FaultJson(report.fault);
    Json tasks = Json::array();
    for (const TaskReport& task : report.tasks) {
        Json entry;
        entry["id"] = task.task.id;
        SetText(entry, "name", task.task.name);
        SetText(entry, "status", task.task.status);
        entry["current"] = task.task.current;
        entry["faulted"] = task.faulted;
        entry["stack"] = StackJson(task.stack);
        entry["backtrace"] = FramesJson(task.backtrace);
        entry["backtrace_note"] =
            task.backtraceNote.empty() ? Json(nullptr) : Json(task.backtraceNote);
        // Starts as an object so that a task without registers gives {}; a default Json would be
        // null.
        Json registers = Json::object();
        for (const SavedRegister& reg : task.registers) {
            // Values are plain numbers, not hexadecimal text. A register that was not saved keeps
            // its key with null.
            registers[reg.name] = OrNull(reg.value);
        }
        entry["registers"] = std::move(registers);
        tasks.push_back(std::move(entry));
    }
    document["tasks"] = std::move(tasks);
    if (report.trace) {
        Json trace = Json::object();
        trace["timestamp_hz"] = report.trace->timestampHz;
        trace["held"] = report.trace->held;
        trace["overwritten"] = report.trace->overwritten;
        // An explicit array, so that a trace without events gives [] and not null.
        Json events = Json::array();
        for (const trace::TailEvent& t : report.trace->events) {
            Json e = Json::object();
            e["t_us"] = t.us;
            e["event"] = t.kind;
            SetText(e, "subject", t.subject);
            // The raw value goes along with the subject's text for tools that do their own
            // decoding.
            e["value"] = t.event.value;
            events.push_back(std::move(e));
        }
        trace["events"] = std::move(events);
        document["trace"] = std::move(trace);
    } else {
        document["trace"] = nullptr;
    }
    document["lacks"] = report.lacks;
    document["warnings"] = report.warnings;
    // The capture's reset record and the device's identity (null: the
    // core holds none).
    const fault::DeviceNote& d = report.device;
    if (d.resets) {
        Json resets;
        resets["boots"] = d.resets->boots;
        resets["captures"] = d.resets->captures;
        // Only bit 0 counts here: flags of 3 give true, flags of 2 give false.
        resets["after_capture"] = (d.resets->flags & 1u) != 0;
        resets["reason"] = OrNull(d.resets->reason);
        resets["last_status"] = d.resets->lastStatus;
        resets["text"] = fault::ResetText(*d.resets);
        document["resets"] = std::move(resets);
    } else {
        document["resets"] = nullptr;
    }
    // Always an object, unlike "resets", which is null as a whole when there is no record; here
    // each unknown member is null by itself.
    Json device;
    device["id"] = OrNull(d.deviceId);
    device["firmware_version"] = OrNull(d.firmwareVersion);
    device["time"] = OrNull(d.time);
    device["uptime_ms"] = OrNull(d.uptimeMs);
    document["device"] = std::move(device);
    return document;
}

}  // namespace velto::report

// The demo's notes resource ("/api/notes"): a tenant's notes, read by viewers and written by editors.
//
// Two routers share the prefix and the policy object "note": reads go under the default role "viewer",
// writes under "editor", so the routes' declarations seed the default-policy table with exactly those
// rows. Every read and write goes through the tenant guard (the data services, or its condition on the
// paged list); a note of another tenant is answered as not found, never shown or changed.
#include "auth/auth/guardroute.hpp"
#include "core/exception/service_exception.hpp"
#include "core/schemas/response.hpp"
#include "core/services/data_service.hpp"
#include "core/tools/tenantgate.hpp"
#include "examples/demo/entity_table/t_note.hpp"
#include "platform/runtime/modules.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace taloran_demo {

namespace web = taloran::web;
namespace sql = taloran::sql;
namespace json = boost::json;
namespace model = taloran::model;
using taloran_auth::AuthRouter;
using taloran_core::DataService;
using taloran_core::QueryService;
using taloran_core::ResponseUtil;

struct NoteCreate {
    std::string title;
    std::string body;
    static model::FieldRules model_fields() {
        return {{"title", {.min_length = 1, .max_length = Note::title_max_length}}};
    }
};
BOOST_DESCRIBE_STRUCT(NoteCreate, (), (title, body))

// A partial update: the fields given are written, the others kept.
struct NoteUpdate {
    std::optional<std::string> title;
    std::optional<std::string> body;
    static model::FieldRules model_fields() {
        return {{"title", {.min_length = 1, .max_length = Note::title_max_length}}};
    }
};
BOOST_DESCRIBE_STRUCT(NoteUpdate, (), (title, body))

namespace {

using Session = web::Depends<&AuthRouter::get_async_session>;
using NoteId = web::Path<"note_id", std::int64_t>;

// The caller's note `id`: the data service reads within the caller's tenant, so a missing note and a
// note of another tenant are the same 404.
web::awaitable<sql::Record> find_note(taloran_core::AsyncSession& db, std::int64_t id) {
    const sql::Model& notes = Note::table();
    auto note = co_await QueryService::query_columns_first(db, notes, notes->c("id") == id);
    if (!note)
        throw taloran_core::ValidError({.message = "笔记不存在", .fields = "note_id", .status_code = 404});
    co_return std::move(*note);
}

web::awaitable<web::Response> list_notes(
    web::Query<"limit", int, web::Rules{.default_ = 20, .ge = 1, .le = 100}> limit,
    web::Query<"offset", int, web::Rules{.default_ = 0, .ge = 0}> offset, Session db) {
    // The data service reads within the caller's tenant, by id.
    auto notes = co_await QueryService::query_columns_page(*db, Note::table(), std::nullopt, *limit, *offset);
    co_return ResponseUtil::success_records(notes, "查询成功");
}

web::awaitable<web::Response> create_note(web::Json<NoteCreate> body, Session db) {
    // The data service stamps tenant, creator and time from the request's user.
    taloran_core::CreateModel fields(*body);
    // Written with the commit, and answered after it: its key is known only then.
    sql::Record note = co_await DataService::create(*db, Note::table(), std::move(fields), nullptr,
                                                    DataService::Flush::at_commit);
    co_return ResponseUtil::success_record_committed(std::move(note), "创建成功");
}

web::awaitable<web::Response> read_note(NoteId id, Session db) {
    sql::Record note = co_await find_note(*db, *id);
    co_return ResponseUtil::success_record(note, "查询成功");
}

web::awaitable<web::Response> update_note(NoteId id, web::Json<NoteUpdate> body, Session db) {
    sql::Record note = co_await find_note(*db, *id);
    json::object changes;
    if (body->title) changes["title"] = *body->title;
    if (body->body) changes["body"] = *body->body;
    taloran_core::CreateModel fields(std::move(changes));
    sql::Record updated = co_await DataService::update(*db, std::move(note), std::move(fields));
    co_return ResponseUtil::success_record(updated, "修改成功");
}

web::awaitable<json::value> delete_note(NoteId id, Session db) {
    sql::Record note = co_await find_note(*db, *id);
    co_await DataService::delete_(*db, std::move(note));
    co_return ResponseUtil::success({.message = "删除成功"});
}

std::shared_ptr<AuthRouter> notes_router(const char* default_role) {
    return std::make_shared<AuthRouter>(taloran_auth::AuthRouterOptions{.default_role = default_role,
                                                                        .auth_obj = "note",
                                                                        .db_config_name = "Demo",
                                                                        .prefix = "/api/notes",
                                                                        .tags = {"笔记"}});
}

}  // namespace

TALORAN_MODULE("taloran_demo.webapi.notes", [](taloran::rt::Module& m) {
    taloran::rt::import_module("taloran_demo.entity_table.t_note");
    auto reads = notes_router("viewer");
    reads->get("", {.auth_act = "read", .summary = "列出本租户的笔记"}, list_notes);
    reads->get("/{note_id}", {.auth_act = "read", .summary = "读取笔记"}, read_note);
    auto writes = notes_router("editor");
    writes->post("", {.auth_act = "create", .summary = "新建笔记"}, create_note);
    writes->patch("/{note_id}", {.auth_act = "update", .summary = "修改笔记"}, update_note);
    writes->delete_("/{note_id}", {.auth_act = "delete", .summary = "删除笔记"}, delete_note);
    m.define<AuthRouter, web::APIRouter>("notes_read", reads);
    m.define<AuthRouter, web::APIRouter>("notes_write", writes);
});

}  // namespace taloran_demo

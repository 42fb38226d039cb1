-- Tables of the kavro backend. Plain PostgreSQL (13 or later: gen_random_uuid() is built in).
-- Apply it to an empty database, or again to one that already has the tables (made by this
-- file or by an earlier version of it):
--     psql "$DATABASE_URL" -v ON_ERROR_STOP=1 -f backend/schema.sql
--
-- Each CREATE TABLE below is its table's first version, and stays as it is: CREATE TABLE IF NOT
-- EXISTS leaves a table that is already there alone, so a column added inside it would never
-- reach an existing database. A later column is one ALTER TABLE ... ADD COLUMN IF NOT EXISTS
-- line at the end of the file, after the ones before it (with a DEFAULT when it is NOT NULL,
-- which fills the rows already there); any other change to a table is likewise a statement at
-- the end that can run again. tests/feishu_bitable/schema_test.cpp applies the file to a
-- database of its first version and to one of its own, and compares both with a new one.
--
-- Ids are text (the program reads every id as a JSON string). Times are timestamptz, so the
-- REST layer writes them with their offset ("2024-01-02T03:04:05.123456+00:00").
-- The only foreign key is ops_records.project_id -> projects.id: the project list embeds a
-- project's op records through it, and it keeps a project with op records from being deleted.
-- Units, conversations and manuals name their project without a foreign key, and op records
-- name their unit without one, so that deleting a unit leaves its op records as they are.
-- Row-level security and the grants of the API roles are left to whoever runs the backend.

CREATE TABLE IF NOT EXISTS projects (
    id          text PRIMARY KEY DEFAULT gen_random_uuid()::text,
    name        text NOT NULL,
    description text NOT NULL DEFAULT '',
    creator_id  text,
    created_at  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS units (
    id          text PRIMARY KEY DEFAULT gen_random_uuid()::text,
    project_id  text NOT NULL,
    name        text NOT NULL,
    description text NOT NULL DEFAULT '',
    created_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS units_project_id_idx ON units (project_id);

CREATE TABLE IF NOT EXISTS conversations (
    id          text PRIMARY KEY DEFAULT gen_random_uuid()::text,
    project_id  text NOT NULL,
    raw_text    text NOT NULL,
    created_by  text,
    created_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS conversations_project_id_idx ON conversations (project_id);

CREATE TABLE IF NOT EXISTS ops_records (
    id              text PRIMARY KEY DEFAULT gen_random_uuid()::text,
    project_id      text NOT NULL REFERENCES projects (id),
    unit_id         text,
    description     text NOT NULL DEFAULT '',
    handling        text NOT NULL DEFAULT '',
    status          text DEFAULT '待回复',
    category        text DEFAULT '操作',
    reporter        text NOT NULL DEFAULT '',
    handler         text NOT NULL DEFAULT '',
    submitted_at    timestamptz,
    created_at      timestamptz NOT NULL DEFAULT now(),
    conversation_id text
);
CREATE INDEX IF NOT EXISTS ops_records_project_id_idx ON ops_records (project_id);
-- The two orders the program reads a project's records in: its pages (newest submission
-- first) and its whole list (newest first), so that a page needs no sort of the project.
CREATE INDEX IF NOT EXISTS ops_records_page_order_idx
    ON ops_records (project_id, submitted_at DESC NULLS LAST, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS ops_records_list_order_idx ON ops_records (project_id, created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS nickname_maps (
    id         text PRIMARY KEY DEFAULT gen_random_uuid()::text,
    nickname   text NOT NULL UNIQUE,
    real_name  text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS manuals (
    id            text PRIMARY KEY DEFAULT gen_random_uuid()::text,
    project_id    text NOT NULL,
    title         text NOT NULL,
    file_path     text NOT NULL,
    status        text NOT NULL DEFAULT 'pending',
    chunk_count   integer,
    error_message text,
    uploaded_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS manuals_project_id_idx ON manuals (project_id);

CREATE TABLE IF NOT EXISTS users (
    id           text PRIMARY KEY DEFAULT gen_random_uuid()::text,
    open_id      text NOT NULL UNIQUE,
    name         text,
    en_name      text,
    avatar_url   text,
    email        text,
    access_token text,
    created_at   timestamptz NOT NULL DEFAULT now()
);

-- Columns added after their table's first version, oldest first, each as
--     ALTER TABLE <table> ADD COLUMN IF NOT EXISTS <column> <type> [NOT NULL DEFAULT <value>];

"""The subset of the PostgREST interface that the program speaks, translated into
parameterised SQL.

Request text never becomes SQL text: table and column names are checked against the
schema read from the database (and then double-quoted), operators and modifiers come from
fixed tables, and every value travels as a query parameter.
"""

import json
import re
from urllib.parse import unquote_plus


class ApiError(Exception):
    """An answer in PostgREST's error shape."""

    def __init__(self, status, code, message, details=None, hint=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.details = details
        self.hint = hint

    def body(self):
        return {"code": self.code, "details": self.details, "hint": self.hint,
                "message": self.message}


# --------------------------------------------------------------------------------------
# Schema cache
# --------------------------------------------------------------------------------------

class Schema:
    """Tables and columns of the public schema, and its single-column foreign keys."""

    def __init__(self, columns, fkeys):
        self.columns = columns  # table -> [column, ...] in table order
        self.fkeys = fkeys      # [(from_table, from_col, to_table, to_col), ...]

    @staticmethod
    def load(conn):
        with conn.cursor() as cur:
            cur.execute(
                "SELECT c.relname, a.attname FROM pg_attribute a "
                "JOIN pg_class c ON c.oid = a.attrelid "
                "JOIN pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'p') "
                "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY c.relname, a.attnum")
            columns = {}
            for table, col in cur.fetchall():
                columns.setdefault(table, []).append(col)
            cur.execute(
                "SELECT cl.relname, a.attname, cf.relname, af.attname FROM pg_constraint co "
                "JOIN pg_class cl ON cl.oid = co.conrelid "
                "JOIN pg_class cf ON cf.oid = co.confrelid "
                "JOIN pg_namespace n ON n.oid = cl.relnamespace "
                "JOIN pg_attribute a ON a.attrelid = co.conrelid AND a.attnum = co.conkey[1] "
                "JOIN pg_attribute af ON af.attrelid = co.confrelid AND af.attnum = co.confkey[1] "
                "WHERE co.contype = 'f' AND n.nspname = 'public' "
                "AND array_length(co.conkey, 1) = 1 ORDER BY co.conname")
            fkeys = [tuple(r) for r in cur.fetchall()]
        conn.rollback()
        return Schema(columns, fkeys)

    def table(self, name):
        if name not in self.columns:
            raise ApiError(404, "42P01", 'relation "public.%s" does not exist' % name)
        return name

    def column(self, table, name):
        if name not in self.columns[table]:
            raise ApiError(400, "42703", "column %s.%s does not exist" % (table, name))
        return name

    def relationship(self, parent, child):
        """How `child` embeds into `parent`: ('many', child_col, parent_col) when child rows
        point at the parent (an array), ('one', parent_col, child_col) when the parent row
        points at one child row (an object or null)."""
        for ft, fc, tt, tc in self.fkeys:
            if ft == child and tt == parent:
                return ("many", fc, tc)
        for ft, fc, tt, tc in self.fkeys:
            if ft == parent and tt == child:
                return ("one", fc, tc)
        raise ApiError(400, "PGRST200",
                       "Could not find a relationship between '%s' and '%s' in the schema cache"
                       % (parent, child),
                       details="Searched for a foreign key relationship between '%s' and '%s' "
                               "in the schema 'public', but no matches were found." % (parent, child),
                       hint=None)



def qi(name):
    """Quotes an identifier that has already been checked against the schema."""
    return '"' + name.replace('"', '""') + '"'


# --------------------------------------------------------------------------------------
# Query string
# --------------------------------------------------------------------------------------

def parse_query_string(qs):
    """Pairs in order; '+' reads as a blank and %XX as its byte, as PostgREST decodes them."""
    pairs = []
    if not qs:
        return pairs
    for part in qs.split("&"):
        if part == "":
            continue
        if "=" in part:
            k, v = part.split("=", 1)
        else:
            k, v = part, ""
        pairs.append((unquote_plus(k, errors="strict"), unquote_plus(v, errors="strict")))
    return pairs


def split_top(text, what):
    """Splits at commas outside parentheses and double quotes."""
    items, depth, cur, quoted, i = [], 0, [], False, 0
    while i < len(text):
        ch = text[i]
        if quoted:
            cur.append(ch)
            if ch == "\\" and i + 1 < len(text):
                cur.append(text[i + 1])
                i += 1
            elif ch == '"':
                quoted = False
        elif ch == '"':
            quoted = True
            cur.append(ch)
        elif ch == "(":
            depth += 1
            cur.append(ch)
        elif ch == ")":
            depth -= 1
            if depth < 0:
                raise parse_error(what, text, "unexpected \")\"")
            cur.append(ch)
        elif ch == "," and depth == 0:
            items.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
        i += 1
    if quoted or depth != 0:
        raise parse_error(what, text, "unbalanced parentheses or quotes")
    items.append("".join(cur))
    return items


def parse_error(what, text, details):
    return ApiError(400, "PGRST100", "\"failed to parse %s (%s)\"" % (what, text), details=details)


def unquote_value(v):
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        out, i, inner = [], 0, v[1:-1]
        while i < len(inner):
            if inner[i] == "\\" and i + 1 < len(inner):
                out.append(inner[i + 1])
                i += 2
            else:
                out.append(inner[i])
                i += 1
        return "".join(out)
    return v


# --------------------------------------------------------------------------------------
# Select list
# --------------------------------------------------------------------------------------

class Field:
    def __init__(self, name, alias):
        self.name, self.alias = name, alias


class Star:
    pass


class Embed:
    def __init__(self, table, alias, items):
        self.table, self.alias, self.items = table, alias, items


_NAME = r"[A-Za-z_][A-Za-z0-9_]*"


def parse_select(text):
    if text.strip() == "":
        return [Star()]
    items = []
    for raw in split_top(text, "select"):
        item = raw.strip()
        if item == "*":
            items.append(Star())
            continue
        m = re.fullmatch(r"(?:(%s):)?(%s)(?:!(%s))?\((.*)\)" % (_NAME, _NAME, _NAME), item, re.S)
        if m:
            alias, table, inner = m.group(1), m.group(2), m.group(4)  # a !hint is not needed
            items.append(Embed(table, alias or table, parse_select(inner)))
            continue
        m = re.fullmatch(r"(?:(%s):)?(%s)" % (_NAME, _NAME), item)
        if m:
            items.append(Field(m.group(2), m.group(1) or m.group(2)))
            continue
        raise parse_error("select", text, "unexpected select item \"%s\"" % item)
    return items


# --------------------------------------------------------------------------------------
# Filters
# --------------------------------------------------------------------------------------

_CMP = {"eq": "=", "neq": "<>", "gt": ">", "gte": ">=", "lt": "<", "lte": "<=",
        "like": "LIKE", "ilike": "ILIKE"}
_IS = {"null": "IS NULL", "not_null": "IS NOT NULL", "true": "IS TRUE", "false": "IS FALSE",
       "unknown": "IS UNKNOWN"}


class Cond:
    """One comparison: column, negated, operator, value (text or list for `in`)."""

    def __init__(self, column, negate, op, value):
        self.column, self.negate, self.op, self.value = column, negate, op, value


class Logic:
    def __init__(self, kind, negate, items):
        self.kind, self.negate, self.items = kind, negate, items


def parse_operation(column, text, in_tree, whole):
    negate = False
    if text.startswith("not."):
        negate, text = True, text[4:]
    if "." not in text:
        raise parse_error("filter", whole, "unknown operator in \"%s\"" % text)
    op, value = text.split(".", 1)
    if op in _CMP:
        if in_tree:
            value = unquote_value(value)
        return Cond(column, negate, op, value)
    if op == "is":
        if value.lower() not in _IS:
            raise parse_error("filter", whole, "unknown value for is: \"%s\"" % value)
        return Cond(column, negate, "is", value.lower())
    if op == "in":
        if not (value.startswith("(") and value.endswith(")")):
            raise parse_error("filter", whole, "in needs a list in parentheses")
        inner = value[1:-1]
        values = [] if inner == "" else [unquote_value(v) for v in split_top(inner, "filter")]
        return Cond(column, negate, "in", values)
    raise parse_error("filter", whole, "unknown operator \"%s\"" % op)


def parse_logic(kind, negate, text, whole):
    if not (text.startswith("(") and text.endswith(")")):
        raise parse_error("logic tree", whole, "expected a list in parentheses")
    items = []
    for raw in split_top(text[1:-1], "logic tree"):
        item = raw.strip()
        m = re.fullmatch(r"(not\.)?(and|or)(\(.*\))", item, re.S)
        if m:
            items.append(parse_logic(m.group(2), bool(m.group(1)), m.group(3), whole))
            continue
        if "." not in item:
            raise parse_error("logic tree", whole, "unexpected item \"%s\"" % item)
        column, rest = item.split(".", 1)
        items.append(parse_operation(column, rest, True, whole))
    return Logic(kind, negate, items)


# --------------------------------------------------------------------------------------
# Request pieces
# --------------------------------------------------------------------------------------

class Node:
    """Filters, order and paging of the top level or of one embed (by alias path)."""

    def __init__(self):
        self.conds = []
        self.order = None
        self.limit = None
        self.offset = None


class Query:
    def __init__(self):
        self.select = None
        self.on_conflict = None
        self.columns = None
        self.nodes = {(): Node()}

    def node(self, path):
        return self.nodes.setdefault(path, Node())


_RESERVED = ("select", "order", "limit", "offset", "on_conflict", "columns")


def parse_request_query(qs):
    q = Query()
    for key, value in parse_query_string(qs):
        if key == "select":
            q.select = parse_select(value)
            continue
        if key == "on_conflict":
            q.on_conflict = [c.strip() for c in value.split(",") if c.strip()]
            continue
        if key == "columns":
            q.columns = [c.strip() for c in value.split(",") if c.strip()]
            continue
        parts = key.split(".")
        last = parts[-1]
        path = tuple(parts[:-1])
        # "not.or" / "not.and" / "latest.not.or"
        negate_logic = False
        if len(parts) >= 2 and parts[-2] == "not" and last in ("or", "and"):
            negate_logic, path = True, tuple(parts[:-2])
        node = q.node(path)
        if last in ("or", "and"):
            node.conds.append(parse_logic(last, negate_logic, value, key + "=" + value))
        elif last == "order":
            node.order = parse_order(value)
        elif last in ("limit", "offset"):
            if not re.fullmatch(r"[0-9]+", value):
                raise ApiError(400, "PGRST100", "\"failed to parse %s (%s)\"" % (last, value),
                               details="expected a non-negative integer")
            setattr(node, last, int(value))
        else:
            node.conds.append(parse_operation(last, value, False, key + "=" + value))
    if q.select is None:
        q.select = [Star()]
    return q


def parse_order(text):
    terms = []
    for raw in text.split(","):
        term = raw.strip()
        if term == "":
            continue
        parts = term.split(".")
        col, direction, nulls = parts[0], None, None
        for mod in parts[1:]:
            if mod in ("asc", "desc") and direction is None:
                direction = mod
            elif mod in ("nullsfirst", "nullslast") and nulls is None:
                nulls = mod
            else:
                raise parse_error("order", text, "unexpected modifier \"%s\"" % mod)
        terms.append((col, direction or "asc", nulls))
    return terms


# --------------------------------------------------------------------------------------
# SQL building
# --------------------------------------------------------------------------------------

class SqlBuilder:
    def __init__(self, schema, query, row_cap=None):
        self.schema = schema
        self.query = query
        self.row_cap = row_cap
        self.params = []
        self.n = 0

    def alias(self):
        self.n += 1
        return "t%d" % self.n

    def param(self, value):
        self.params.append(value)
        return "%s"

    # -- conditions

    def cond_sql(self, table, alias, cond):
        if isinstance(cond, Logic):
            parts = [self.cond_sql(table, alias, c) for c in cond.items]
            joiner = " AND " if cond.kind == "and" else " OR "
            sql = "(" + (joiner.join(parts) if parts else ("TRUE" if cond.kind == "and" else "FALSE")) + ")"
            return "NOT " + sql if cond.negate else sql
        col = "%s.%s" % (alias, qi(self.schema.column(table, cond.column)))
        if cond.op in _CMP:
            value = cond.value
            if cond.op in ("like", "ilike"):
                value = value.replace("*", "%")
            sql = "%s %s %s" % (col, _CMP[cond.op], self.param(value))
        elif cond.op == "is":
            sql = "%s %s" % (col, _IS[cond.value])
        else:  # in
            if cond.value:
                sql = "%s IN (%s)" % (col, ", ".join(self.param(v) for v in cond.value))
            else:
                sql = "FALSE"
        return "NOT (" + sql + ")" if cond.negate else sql

    def where_sql(self, table, alias, node):
        if node is None or not node.conds:
            return ""
        return " AND ".join(self.cond_sql(table, alias, c) for c in node.conds)

    def order_sql(self, table, alias, node):
        if node is None or not node.order:
            return ""
        out = []
        for col, direction, nulls in node.order:
            s = "%s.%s %s" % (alias, qi(self.schema.column(table, col)), direction.upper())
            if nulls == "nullsfirst":
                s += " NULLS FIRST"
            elif nulls == "nullslast":
                s += " NULLS LAST"
            out.append(s)
        return ", ".join(out)

    # -- rows

    def row_json(self, table, alias, items, path):
        """One row as JSON, members in select order (row_to_json keeps the order and writes
        the compact form PostgREST answers with)."""
        cols = []
        for item in items:
            if isinstance(item, Star):
                for col in self.schema.columns[table]:
                    cols.append("%s.%s AS %s" % (alias, qi(col), qi(col)))
            elif isinstance(item, Field):
                col = self.schema.column(table, item.name)
                cols.append("%s.%s AS %s" % (alias, qi(col), qi(item.alias)))
            else:
                cols.append("%s AS %s" % (self.embed_sql(table, alias, item, path + (item.alias,)),
                                          qi(item.alias)))
        r = "r" + self.alias()
        return "(SELECT row_to_json(%s) FROM (SELECT %s) %s)" % (r, ", ".join(cols), r)

    def embed_sql(self, parent, parent_alias, embed, path):
        child = self.schema.table(embed.table)
        kind, a, b = self.schema.relationship(parent, child)
        ea = self.alias()
        node = self.query.nodes.get(path)
        if kind == "many":
            join = "%s.%s = %s.%s" % (ea, qi(a), parent_alias, qi(b))
        else:
            join = "%s.%s = %s.%s" % (ea, qi(b), parent_alias, qi(a))
        where = self.where_sql(child, ea, node)
        if where:
            join += " AND " + where
        only_count = (len(embed.items) == 1 and isinstance(embed.items[0], Field)
                      and embed.items[0].name == "count"
                      and "count" not in self.schema.columns[child])
        if only_count:
            key = qi(embed.items[0].alias)
            cnt = "(SELECT count(*) AS %s FROM %s %s WHERE %s)" % (key, qi(child), ea, join)
            if kind == "one":
                return "(SELECT row_to_json(c) FROM %s c)" % cnt
            return "(SELECT json_agg(row_to_json(c)) FROM %s c)" % cnt
        row = self.row_json(child, ea, embed.items, path)
        order = self.order_sql(child, ea, node)
        if kind == "one":
            return "(SELECT %s FROM %s %s WHERE %s LIMIT 1)" % (row, qi(child), ea, join)
        inner = "SELECT %s AS j, row_number() OVER (%s) AS rn FROM %s %s WHERE %s" % (
            row, ("ORDER BY " + order) if order else "", qi(child), ea, join)
        if order:
            inner += " ORDER BY " + order
        if node is not None and node.limit is not None:
            inner += " LIMIT %d" % node.limit
        if node is not None and node.offset is not None:
            inner += " OFFSET %d" % node.offset
        return "(SELECT coalesce(json_agg(e.j ORDER BY e.rn), '[]'::json) FROM (%s) e)" % inner

    def check_nodes(self, table):
        """Every embed path that carries filters or order must name an embed of the select."""
        known = {()}

        def walk(items, path):
            for it in items:
                if isinstance(it, Embed):
                    known.add(path + (it.alias,))
                    walk(it.items, path + (it.alias,))
        walk(self.query.select, ())
        for path in self.query.nodes:
            if path not in known:
                raise ApiError(400, "PGRST108",
                               "'%s' is not an embedded resource in this request" % ".".join(path),
                               hint="Verify that '%s' is included in the 'select' query parameter."
                                    % ".".join(path))

    # -- statements

    def select(self, table):
        """(data SQL, count SQL, params of each): the rows as one JSON array text."""
        self.schema.table(table)
        self.check_nodes(table)
        node = self.query.nodes[()]
        a = self.alias()
        row = self.row_json(table, a, self.query.select, ())
        where = self.where_sql(table, a, node)
        order = self.order_sql(table, a, node)
        # The page is cut from the plain rows first and only its rows become JSON, as the
        # hosted REST layer does: a page deep into a large table costs its own rows, not the
        # rows before it. The aggregate takes the rows in the order the inner query gives
        # them (a plain aggregate over one ordered subquery keeps it, as the hosted REST
        # layer relies on too): an ORDER BY inside the aggregate would sort the rows' JSON
        # again, on disk once an answer outgrows the sort memory.
        inner = "SELECT %s.* FROM %s %s" % (a, qi(table), a)
        if where:
            inner += " WHERE " + where
        if order:
            inner += " ORDER BY " + order
        limit = node.limit
        if self.row_cap is not None:
            limit = self.row_cap if limit is None else min(limit, self.row_cap)
        if limit is not None:
            inner += " LIMIT %d" % limit
        if node.offset is not None:
            inner += " OFFSET %d" % node.offset
        data_sql = ("SELECT coalesce(json_agg(%s), '[]'::json)::text, count(*) "
                    "FROM (%s) %s" % (row, inner, a))
        data_params = list(self.params)
        # The count uses the filters alone.
        self.params = []
        ca = "c"
        count_sql = "SELECT count(*) FROM %s %s" % (qi(table), ca)
        cwhere = self.where_sql(table, ca, node)
        if cwhere:
            count_sql += " WHERE " + cwhere
        return data_sql, data_params, count_sql, list(self.params)

    def returning(self, table, cte_sql):
        """Wraps a mutation (a CTE named m with RETURNING *) into the JSON array of its rows."""
        self.check_nodes(table)
        row = self.row_json(table, "m", self.query.select, ())
        return "WITH m AS (%s) SELECT coalesce(json_agg(%s), '[]'::json)::text, count(*) FROM m" % (
            cte_sql, row)

    def insert(self, table, rows, resolution):
        self.schema.table(table)
        cols = body_columns(self.schema, table, rows, self.query.columns)
        if not cols:
            cte = "INSERT INTO %s DEFAULT VALUES RETURNING *" % qi(table)
            if len(rows) != 1:
                raise ApiError(400, "PGRST102", "Empty or invalid json",
                               details="an array of empty objects cannot be inserted")
        else:
            collist = ", ".join(qi(c) for c in cols)
            body = self.param(json.dumps(rows, ensure_ascii=False))
            cte = "INSERT INTO %s (%s) SELECT %s FROM json_populate_recordset(NULL::%s, %s::json) r" % (
                qi(table), collist, collist, qi(table), body)
            if resolution is not None:
                target = self.query.on_conflict
                if target:
                    target = [self.schema.column(table, c) for c in target]
                else:
                    target = primary_key_guess(self.schema, table)
                cte += " ON CONFLICT (%s)" % ", ".join(qi(c) for c in target)
                updates = [c for c in cols if c not in target]
                if resolution == "ignore-duplicates" or not updates:
                    cte += " DO NOTHING"
                else:
                    cte += " DO UPDATE SET " + ", ".join(
                        "%s = EXCLUDED.%s" % (qi(c), qi(c)) for c in updates)
            cte += " RETURNING *"
        # Parameters of the CTE come first, then those of the select list.
        cte_params = list(self.params)
        self.params = []
        sql = self.returning(table, cte)
        return sql, cte_params + self.params

    def update(self, table, values):
        self.schema.table(table)
        cols = body_columns(self.schema, table, [values], None)
        node = self.query.nodes[()]
        a = "u"
        sets = ", ".join("%s = r.%s" % (qi(c), qi(c)) for c in cols)
        body = self.param(json.dumps(values, ensure_ascii=False))
        cte = "UPDATE %s AS %s SET %s FROM json_populate_record(NULL::%s, %s::json) r" % (
            qi(table), a, sets, qi(table), body)
        where = self.where_sql(table, a, node)
        if where:
            cte += " WHERE " + where
        cte += " RETURNING %s.*" % a
        cte_params = list(self.params)
        self.params = []
        sql = self.returning(table, cte)
        return sql, cte_params + self.params

    def delete(self, table):
        self.schema.table(table)
        node = self.query.nodes[()]
        a = "d"
        cte = "DELETE FROM %s AS %s" % (qi(table), a)
        where = self.where_sql(table, a, node)
        if where:
            cte += " WHERE " + where
        cte += " RETURNING %s.*" % a
        cte_params = list(self.params)
        self.params = []
        sql = self.returning(table, cte)
        return sql, cte_params + self.params


def primary_key_guess(schema, table):
    return ["id"] if "id" in schema.columns[table] else [schema.columns[table][0]]


def body_columns(schema, table, rows, columns):
    if columns is not None:
        return [schema.column(table, c) for c in columns]
    if not rows:
        return []
    keys = list(rows[0].keys())
    keyset = set(keys)
    for r in rows[1:]:
        if set(r.keys()) != keyset:
            raise ApiError(400, "PGRST102", "All object keys must match")
    for k in keys:
        if k not in schema.columns[table]:
            raise ApiError(400, "PGRST204",
                           "Could not find the '%s' column of '%s' in the schema cache" % (k, table))
    return keys


def parse_prefer(header_values):
    """All Prefer header lines merged: {"return": ..., "count": ..., "resolution": ...}."""
    prefs = {}
    for line in header_values:
        for tok in line.split(","):
            tok = tok.strip()
            if "=" in tok:
                k, v = tok.split("=", 1)
                prefs[k.strip()] = v.strip()
    return prefs


def content_range(offset, n, total):
    lower = offset
    upper = offset + n - 1
    total_text = "*" if total is None else str(total)
    if (total is None or total != 0) and lower <= upper:
        return "%d-%d/%s" % (lower, upper, total_text)
    return "*/%s" % total_text


def range_status(offset, n, total):
    if total is None:
        return 200
    upper = offset + n - 1
    if offset > total:
        return 416
    if (1 + upper - offset) < total:
        return 206
    return 200


_STATUS_BY_CODE = [("23503", 409), ("23505", 409), ("25006", 405), ("42883", 404),
                   ("42P01", 404), ("42501", 403), ("P0001", 400)]
_STATUS_BY_CLASS = [("08", 503), ("09", 500), ("0L", 403), ("0P", 403), ("25", 500), ("28", 403),
                    ("2D", 500), ("38", 500), ("39", 500), ("3B", 500), ("40", 500), ("53", 503),
                    ("54", 500), ("55", 500), ("57", 500), ("58", 500), ("F0", 500), ("HV", 500),
                    ("P0", 500), ("XX", 500)]


def status_of_pg_error(code):
    for c, s in _STATUS_BY_CODE:
        if code == c:
            return s
    for c, s in _STATUS_BY_CLASS:
        if code and code.startswith(c):
            return s
    return 400

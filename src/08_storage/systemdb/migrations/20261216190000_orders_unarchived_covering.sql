-- +migrate Up
-- The unarchived orders in the lists' default order (placement time, then
-- id), so that a page and the rows before it are read from the index alone:
-- the keyset paging finds a page's first row by skipping index entries, not
-- table rows, and the count reads nothing else. archived_at (always NULL
-- here) makes the index cover the statements' condition on it, which the
-- planner does not infer from the index's own WHERE.
DROP INDEX orders_unarchived_placed_at;
CREATE INDEX orders_unarchived_placed_at ON orders (placed_at, id, archived_at)
    WHERE archived_at IS NULL;

-- +migrate Down
DROP INDEX orders_unarchived_placed_at;
CREATE INDEX orders_unarchived_placed_at ON orders (placed_at) WHERE archived_at IS NULL;

-- +migrate Up
-- Every order insert writes each index of the table, and these served no
-- list: every statement on orders selects the unarchived rows, whose
-- partial index keeps them by placement time, and the flags and the side
-- have two values each, so the planner took them for a side or flag filter
-- and read every matching row, archived ones included, instead of the
-- symbol's or the unarchived rows.
DROP INDEX orders_side;
DROP INDEX orders_cancelled;
DROP INDEX orders_placed_at;
DROP INDEX orders_manual;

-- +migrate Down
CREATE INDEX orders_side ON orders (side);
CREATE INDEX orders_cancelled ON orders (cancelled);
CREATE INDEX orders_placed_at ON orders (placed_at);
CREATE INDEX orders_manual ON orders (manual);

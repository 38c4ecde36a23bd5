-- +migrate Up
-- Session rows are keyed by the SHA-256 of the cookie value from here on.
-- Rows written before hold cookie values in the clear and could never be
-- looked up again, so they go; their users log in once more. The session
-- store creates the table afresh when the database opens.
DROP TABLE IF EXISTS sessions;
